#pragma once
// A node's references: to an item of context and the document it came from,
// to a rule library at a version, and to an attached file. The node keeps
// each list in a column of its own; user and assistant content hold rule
// library and attachment lists too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/model/inclusion_meta.hpp"
#include "store/model/json_kinds.hpp"

namespace store {

struct ContextRef {
  Uuid id;
  std::optional<Uuid> source_doc_id;
  std::optional<InclusionMeta> inclusion;

  static constexpr std::string_view json_name = "ContextRef";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("id", &ContextRef::id), field("source_doc_id", &ContextRef::source_doc_id),
                      field("inclusion", &ContextRef::inclusion)};
  }
  friend bool operator==(const ContextRef&, const ContextRef&) = default;
};

struct RulesetRef {
  Uuid id;
  Uuid version_id;
  bool approved = false;
  std::optional<std::uint32_t> approved_at_turn;

  static constexpr std::string_view json_name = "RulesetRef";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::defaulted;
    return std::tuple{field("id", &RulesetRef::id), field("version_id", &RulesetRef::version_id),
                      field("approved", &RulesetRef::approved, defaulted),
                      field("approved_at_turn", &RulesetRef::approved_at_turn)};
  }
  friend bool operator==(const RulesetRef&, const RulesetRef&) = default;
};

struct AttachmentRef {
  Uuid id;
  std::string filename;
  std::string mime_type;
  std::optional<std::uint64_t> size_bytes;
  std::optional<InclusionMeta> inclusion;

  static constexpr std::string_view json_name = "AttachmentRef";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("id", &AttachmentRef::id), field("filename", &AttachmentRef::filename),
                      field("mime_type", &AttachmentRef::mime_type), field("size_bytes", &AttachmentRef::size_bytes),
                      field("inclusion", &AttachmentRef::inclusion)};
  }
  friend bool operator==(const AttachmentRef&, const AttachmentRef&) = default;
};

// The three reference columns: the whole text must be one JSON array.
support::json::Result<std::vector<ContextRef>> context_refs_from_str(std::string_view text);
support::json::Result<std::vector<RulesetRef>> ruleset_refs_from_str(std::string_view text);
support::json::Result<std::vector<AttachmentRef>> attachment_refs_from_str(std::string_view text);

// Compact column text; an empty list is "[]".
std::string write_context_refs_json(const std::vector<ContextRef>& refs);
std::string write_ruleset_refs_json(const std::vector<RulesetRef>& refs);
std::string write_attachment_refs_json(const std::vector<AttachmentRef>& refs);

support::json::Value context_refs_to_value(const std::vector<ContextRef>& refs);
support::json::Value ruleset_refs_to_value(const std::vector<RulesetRef>& refs);
support::json::Value attachment_refs_to_value(const std::vector<AttachmentRef>& refs);

}  // namespace store
