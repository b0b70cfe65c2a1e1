#include "kestrin/aws/commands.hpp"

#include <fmt/format.h>

#include "kestrin/runtime/http.hpp"
#include "support/ascii.hpp"
#include "support/unicode.hpp"

namespace kestrin {

bool health_text_ok(std::string_view text) {
  const std::string_view word = support::unicode::trim(text);
  return word.size() == 2 && support::ascii::iequals(word, "ok");
}

Task<std::expected<std::shared_ptr<AwsClient>, AppError>> get_api_client(AwsState& state, std::string base) {
  auto guard = co_await state.client.lock();
  if (!*guard) {
    auto created = AwsClient::create(std::move(base));
    if (!created)
      co_return std::unexpected(AppError::stream(fmt::format("Failed to create HTTP client: {}", created.error())));
    *guard = std::move(*created);
  }
  co_return *guard;
}

Task<std::expected<std::string, AppError>> aws_hello(std::shared_ptr<AwsState> state, std::string base) {
  auto client = co_await get_api_client(*state, std::move(base));
  if (!client) co_return std::unexpected(client.error());
  auto reply = (*client)->get("/hello");
  if (!reply) co_return std::unexpected(AppError::stream(fmt::format("Hello request failed: {}", reply.error())));
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(
        AppError::stream(fmt::format("Hello endpoint returned error status: {}", status_text(reply->status))));
  co_return std::move(reply->body);
}

Task<std::expected<HealthCheckResult, AppError>> aws_health_check(std::shared_ptr<AwsState> state, std::string base) {
  auto client = co_await get_api_client(*state, std::move(base));
  if (!client) co_return std::unexpected(client.error());
  auto reply = (*client)->get("/health");
  if (!reply) co_return std::unexpected(AppError::stream(fmt::format("Health check failed: {}", reply.error())));
  HealthCheckResult result;
  result.status_code = static_cast<std::uint16_t>(reply->status);
  result.healthy = reply->status >= 200 && reply->status <= 299 && health_text_ok(reply->body);
  result.message = std::move(reply->body);
  result.latency_ms = static_cast<std::uint64_t>(reply->header_latency.count());
  co_return result;
}

void register_aws_commands(CommandRegistry& registry, std::string base) {
  registry.add(command(
      "aws_hello", [base](std::shared_ptr<AwsState> state) { return aws_hello(std::move(state), base); },
      state<AwsState>("state")));
  registry.add(command(
      "aws_health_check", [base](std::shared_ptr<AwsState> state) { return aws_health_check(std::move(state), base); },
      state<AwsState>("state")));
}

}  // namespace kestrin
