#pragma once
// One call of a tool within a turn: its identity, state, arguments, result,
// timing and progress. The program only keeps these records; it enforces no
// order of states and no relation between the members.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/model/content_block.hpp"
#include "store/model/json_kinds.hpp"

namespace store {

enum class ToolStatus { planned, calling, completed, failed, cancelled };

}  // namespace store

template <>
struct support::json::EnumNames<store::ToolStatus> {
  static constexpr std::array<std::string_view, 5> names = {"planned", "calling", "completed", "failed", "cancelled"};
};

namespace store {

struct ToolResult {
  std::vector<ContentBlock> content;
  std::optional<support::json::Value> structured_content;
  bool is_error = false;

  static constexpr std::string_view json_name = "ToolResult";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::defaulted;
    return std::tuple{field("content", &ToolResult::content),
                      field("structured_content", &ToolResult::structured_content),
                      field("is_error", &ToolResult::is_error, defaulted)};
  }
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct ToolProgress {
  std::uint64_t progress = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> message;

  static constexpr std::string_view json_name = "ToolProgress";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("progress", &ToolProgress::progress), field("total", &ToolProgress::total),
                      field("message", &ToolProgress::message)};
  }
  friend bool operator==(const ToolProgress&, const ToolProgress&) = default;
};

struct ToolOperation {
  Uuid id;
  std::string tool_name;
  ToolStatus status = ToolStatus::planned;
  std::optional<support::json::Value> arguments;
  std::optional<ToolResult> result;
  std::optional<std::string> plan_reason;
  UtcTime started_at;
  std::optional<UtcTime> completed_at;
  std::optional<ToolProgress> progress;

  static constexpr std::string_view json_name = "ToolOperation";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("id", &ToolOperation::id),
                      field("tool_name", &ToolOperation::tool_name),
                      field("status", &ToolOperation::status),
                      field("arguments", &ToolOperation::arguments),
                      field("result", &ToolOperation::result),
                      field("plan_reason", &ToolOperation::plan_reason),
                      field("started_at", &ToolOperation::started_at),
                      field("completed_at", &ToolOperation::completed_at),
                      field("progress", &ToolOperation::progress)};
  }
  friend bool operator==(const ToolOperation&, const ToolOperation&) = default;
};

std::string_view json_text(ToolStatus status);

}  // namespace store
