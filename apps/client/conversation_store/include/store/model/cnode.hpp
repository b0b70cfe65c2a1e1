#pragma once
// One node of a conversation tree, as read from its row. The node is read
// from the JSON object assembled from the row's columns; it is never
// written as one document (each column is written by its own writer).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/model/json_kinds.hpp"
#include "store/model/node_kinds.hpp"
#include "store/model/node_payload.hpp"
#include "store/model/policy_snapshot.hpp"
#include "store/model/references.hpp"
#include "store/model/row_error.hpp"

namespace store {

struct CNode {
  Uuid id;
  std::optional<Uuid> parent_id;
  NodeType node_type = NodeType::turn;
  NodePayload payload;
  PolicySnapshot policy_snapshot;
  // From the root side down to the node itself; at most 10 ids are kept by
  // whoever builds a node, but a longer stored path is read whole.
  std::vector<Uuid> path;
  std::optional<Uuid> root_id;
  std::uint32_t depth = 0;
  UtcTime created_at;
  NodeStatus status = NodeStatus::complete;
  std::uint64_t version = 0;
  std::uint32_t schema_version = 2;
  std::vector<ContextRef> context_refs;
  std::vector<RulesetRef> ruleset_refs;
  std::vector<AttachmentRef> attachment_refs;
  bool is_important = false;

  static constexpr std::string_view json_name = "CNode";
  static constexpr auto json_fields() {
    using support::json::field;
    using namespace support::json::flags;
    // parent_id and root_id may be null but must stand in the array form,
    // whose first nine elements are all required.
    return std::tuple{field("id", &CNode::id),
                      field("parent_id", &CNode::parent_id, array_required),
                      field("node_type", &CNode::node_type),
                      field("payload", &CNode::payload),
                      field("policy_snapshot", &CNode::policy_snapshot),
                      field("path", &CNode::path, support::json::flags::required),
                      field("root_id", &CNode::root_id, array_required),
                      field("depth", &CNode::depth, defaulted),
                      field("created_at", &CNode::created_at),
                      field("status", &CNode::status, defaulted),
                      field("version", &CNode::version, defaulted),
                      field("schema_version", &CNode::schema_version, defaulted),
                      field("context_refs", &CNode::context_refs),
                      field("ruleset_refs", &CNode::ruleset_refs),
                      field("attachment_refs", &CNode::attachment_refs),
                      field("is_important", &CNode::is_important, defaulted)};
  }
  friend bool operator==(const CNode&, const CNode&) = default;
};

support::json::Result<CNode> cnode_from_value(const support::json::Value& value);
// A node that cannot be read fails its row.
std::expected<CNode, ColumnConversionError> map_cnode_parse_error(support::json::Result<CNode> read);

support::json::Result<NodeType> node_type_from_value(const support::json::Value& value);
support::json::Result<NodeStatus> node_status_from_value(const support::json::Value& value);

// The `path` column: one JSON array of UUID texts, white space around it.
support::json::Result<std::vector<Uuid>> node_path_from_str(std::string_view text);
// Compact, lower-case hyphenated ids; "[]" when empty.
std::string write_node_path_json(const std::vector<Uuid>& path);

}  // namespace store
