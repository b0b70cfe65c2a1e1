#pragma once
// `aws_hello` and `aws_health_check`: the service API's greeting and health,
// through the client kept in the managed `AwsState`.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kestrin/aws/aws_client.hpp"
#include "kestrin/aws/aws_state.hpp"
#include "kestrin/runtime/app_error.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "support/json.hpp"

namespace kestrin {

struct HealthCheckResult {
  bool healthy = false;
  std::uint16_t status_code = 0;
  std::string message;
  std::uint64_t latency_ms = 0;
  static constexpr std::string_view json_name = "HealthCheckResult";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{
        field("healthy", &HealthCheckResult::healthy), field("status_code", &HealthCheckResult::status_code),
        field("message", &HealthCheckResult::message), field("latency_ms", &HealthCheckResult::latency_ms)};
  }
  friend bool operator==(const HealthCheckResult&, const HealthCheckResult&) = default;
};

// Whether a health reply text says "ok" (any letter case, white space around).
bool health_text_ok(std::string_view text);

Task<std::expected<std::shared_ptr<AwsClient>, AppError>> get_api_client(AwsState& state, std::string base);
Task<std::expected<std::string, AppError>> aws_hello(std::shared_ptr<AwsState> state, std::string base);
Task<std::expected<HealthCheckResult, AppError>> aws_health_check(std::shared_ptr<AwsState> state, std::string base);

// Registers `aws_hello` and `aws_health_check` against the service API at
// `base` (HTTPS; plain HTTP only to loopback).
void register_aws_commands(CommandRegistry& registry, std::string base);

}  // namespace kestrin
