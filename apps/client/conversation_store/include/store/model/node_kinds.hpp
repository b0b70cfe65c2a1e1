#pragma once
// The kind of a conversation node and the state of its answer. Their JSON
// texts are also the texts of the node row's `node_type` and `status`
// columns; the display names are what diagnostics print.

#include <array>
#include <string_view>

#include "support/json.hpp"

namespace store {

enum class NodeType { turn, system };

enum class NodeStatus { complete, awaiting_response, streaming, incomplete, failed };

std::string_view json_text(NodeType type);
std::string_view display_name(NodeType type);
std::string_view json_text(NodeStatus status);
std::string_view display_name(NodeStatus status);

}  // namespace store

template <>
struct support::json::EnumNames<store::NodeType> {
  static constexpr std::array<std::string_view, 2> names = {"turn", "system"};
};

template <>
struct support::json::EnumNames<store::NodeStatus> {
  static constexpr std::array<std::string_view, 5> names = {"complete", "awaiting_response", "streaming", "incomplete",
                                                            "failed"};
};
