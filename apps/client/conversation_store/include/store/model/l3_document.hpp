#pragma once
// The generative-interface document of an answer: a format version and the
// typed interface components in display order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "store/model/json_kinds.hpp"

namespace store {

enum class L3NodeType {
  smart_text,
  hero_section,
  code_display,
  data_grid,
  info_card,
  alert_banner,
  quote_block,
  step_list,
  accordion,
  metric_card,
  comparison,
  progress_card,
  link_list,
  action_panel,
  custom_panel,
  user_prompt,
};

}  // namespace store

template <>
struct support::json::EnumNames<store::L3NodeType> {
  static constexpr std::array<std::string_view, 16> names = {
      "smart_text",  "hero_section", "code_display", "data_grid",   "info_card",  "alert_banner",
      "quote_block", "step_list",    "accordion",    "metric_card", "comparison", "progress_card",
      "link_list",   "action_panel", "custom_panel", "user_prompt"};
};

namespace store {

struct L3Node {
  std::string id;
  L3NodeType type = L3NodeType::smart_text;
  std::optional<support::json::Value> props;
  std::optional<std::string> content;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;

  static constexpr std::string_view json_name = "L3Node";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("id", &L3Node::id),
                      field("type", &L3Node::type),
                      field("props", &L3Node::props),
                      field("content", &L3Node::content),
                      field("created_at", &L3Node::created_at),
                      field("updated_at", &L3Node::updated_at)};
  }
  friend bool operator==(const L3Node&, const L3Node&) = default;
};

struct L3Document {
  std::uint32_t version = 0;
  std::vector<L3Node> nodes;

  static constexpr std::string_view json_name = "L3Document";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("version", &L3Document::version),
                      field("nodes", &L3Document::nodes, support::json::flags::required)};
  }
  friend bool operator==(const L3Document&, const L3Document&) = default;
};

std::string_view json_text(L3NodeType type);

// The whole text must be one document (nothing but white space after it);
// null is no document here.
support::json::Result<L3Document> l3_document_from_str(std::string_view text);
// null gives no document; an object (or array form) is read as a document.
support::json::Result<std::optional<L3Document>> l3_document_from_value(const support::json::Value& value);
support::json::Result<std::optional<L3Document>> l3_content_field_from_content(const support::json::Buffered& content);
void write_l3_document_json(const L3Document& doc, std::string& out);

}  // namespace store
