// The named entry points of the simpler records: each is the record
// mapping's reader or writer over one source.

#include <fmt/format.h>

#include "store/model/cnode.hpp"
#include "store/model/inclusion_meta.hpp"
#include "store/model/l3_document.hpp"
#include "store/model/policy_snapshot.hpp"
#include "store/model/references.hpp"
#include "store/model/row_error.hpp"

namespace store {

namespace json = support::json;

// --- inclusion metadata ----------------------------------------------------------

json::Result<InclusionMeta> inclusion_meta_from_str(std::string_view text) {
  return json::read_from_text<InclusionMeta>(text);
}
json::Result<InclusionMeta> inclusion_meta_from_value(const json::Value& value) {
  return json::read_from_value<InclusionMeta>(value);
}
json::Result<InclusionMeta> inclusion_meta_from_content(const json::Buffered& content) {
  return json::read_from_buffered<InclusionMeta>(content);
}
void write_inclusion_meta_json(const InclusionMeta& meta, std::string& out) {
  json::write_to_text(out, meta);
}
json::Value inclusion_meta_to_value(const InclusionMeta& meta) {
  return json::write_to_value(meta);
}

// --- node references ---------------------------------------------------------------

json::Result<std::vector<ContextRef>> context_refs_from_str(std::string_view text) {
  return json::read_from_text<std::vector<ContextRef>>(text);
}
json::Result<std::vector<RulesetRef>> ruleset_refs_from_str(std::string_view text) {
  return json::read_from_text<std::vector<RulesetRef>>(text);
}
json::Result<std::vector<AttachmentRef>> attachment_refs_from_str(std::string_view text) {
  return json::read_from_text<std::vector<AttachmentRef>>(text);
}
std::string write_context_refs_json(const std::vector<ContextRef>& refs) {
  return json::to_text(refs);
}
std::string write_ruleset_refs_json(const std::vector<RulesetRef>& refs) {
  return json::to_text(refs);
}
std::string write_attachment_refs_json(const std::vector<AttachmentRef>& refs) {
  return json::to_text(refs);
}
json::Value context_refs_to_value(const std::vector<ContextRef>& refs) {
  return json::write_to_value(refs);
}
json::Value ruleset_refs_to_value(const std::vector<RulesetRef>& refs) {
  return json::write_to_value(refs);
}
json::Value attachment_refs_to_value(const std::vector<AttachmentRef>& refs) {
  return json::write_to_value(refs);
}

// --- interface document --------------------------------------------------------------

json::Result<L3Document> l3_document_from_str(std::string_view text) {
  return json::read_from_text<L3Document>(text);
}
json::Result<std::optional<L3Document>> l3_document_from_value(const json::Value& value) {
  return json::read_from_value<std::optional<L3Document>>(value);
}
json::Result<std::optional<L3Document>> l3_content_field_from_content(const json::Buffered& content) {
  return json::read_from_buffered<std::optional<L3Document>>(content);
}
void write_l3_document_json(const L3Document& doc, std::string& out) {
  json::write_to_text(out, doc);
}

// --- policy snapshot -------------------------------------------------------------------

json::Result<PolicySnapshot> policy_snapshot_from_str(std::string_view text) {
  return json::read_from_text<PolicySnapshot>(text);
}
PolicySnapshot policy_snapshot_or_default(json::Result<PolicySnapshot> read) {
  if (!read) return PolicySnapshot{};
  return std::move(*read);
}
json::Result<PolicySnapshot> policy_snapshot_from_value(const json::Value& value) {
  return json::read_from_value<PolicySnapshot>(value);
}
std::string write_policy_snapshot_json(const PolicySnapshot& snapshot) {
  return json::to_text(snapshot);
}
json::Value policy_snapshot_to_value(const PolicySnapshot& snapshot) {
  return json::write_to_value(snapshot);
}

// --- node record ---------------------------------------------------------------------------

json::Result<CNode> cnode_from_value(const json::Value& value) {
  return json::read_from_value<CNode>(value);
}

std::expected<CNode, ColumnConversionError> map_cnode_parse_error(json::Result<CNode> read) {
  if (!read) return std::unexpected(ColumnConversionError{0, "Text", std::move(read.error())});
  return std::move(*read);
}

json::Result<NodeType> node_type_from_value(const json::Value& value) {
  return json::read_from_value<NodeType>(value);
}
json::Result<NodeStatus> node_status_from_value(const json::Value& value) {
  return json::read_from_value<NodeStatus>(value);
}

json::Result<std::vector<Uuid>> node_path_from_str(std::string_view text) {
  return json::read_from_text<std::vector<Uuid>>(text);
}
std::string write_node_path_json(const std::vector<Uuid>& path) {
  return json::to_text(path);
}

// --- names -------------------------------------------------------------------------------------

std::string_view json_text(NodeType type) {
  return json::Codec<NodeType>::name(type);
}
std::string_view display_name(NodeType type) {
  return type == NodeType::turn ? "Turn" : "System";
}
std::string_view json_text(NodeStatus status) {
  return json::Codec<NodeStatus>::name(status);
}
std::string_view display_name(NodeStatus status) {
  switch (status) {
    case NodeStatus::complete: return "Complete";
    case NodeStatus::awaiting_response: return "AwaitingResponse";
    case NodeStatus::streaming: return "Streaming";
    case NodeStatus::incomplete: return "Incomplete";
    case NodeStatus::failed: return "Failed";
  }
  return "Complete";
}
std::string_view json_text(L3NodeType type) {
  return json::Codec<L3NodeType>::name(type);
}
std::string_view json_text(ToolStatus status) {
  return json::Codec<ToolStatus>::name(status);
}

std::string ColumnConversionError::display() const {
  return fmt::format("Conversion error from type {} at index: {}, {}", column_type, index, error.display());
}

}  // namespace store
