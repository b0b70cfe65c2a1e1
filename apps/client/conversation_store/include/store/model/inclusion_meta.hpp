#pragma once
// How one referenced item came into a conversation's context and how it
// stays there. It lives inside policy snapshots, node references and the
// context chunks of a user message; it has no storage of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "store/model/json_kinds.hpp"

namespace store {

struct InclusionMeta {
  std::uint32_t first_included_turn = 0;
  std::uint32_t consecutive_inclusions = 0;
  std::optional<std::uint32_t> sticky_limit;
  // A non-finite score is written as null and so reads back as none.
  std::optional<float> original_score;
  bool user_approved = false;
  bool starred = false;

  static constexpr std::string_view json_name = "InclusionMeta";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::defaulted;
    return std::tuple{field("first_included_turn", &InclusionMeta::first_included_turn),
                      field("consecutive_inclusions", &InclusionMeta::consecutive_inclusions),
                      field("sticky_limit", &InclusionMeta::sticky_limit),
                      field("original_score", &InclusionMeta::original_score),
                      field("user_approved", &InclusionMeta::user_approved, defaulted),
                      field("starred", &InclusionMeta::starred, defaulted)};
  }
  friend bool operator==(const InclusionMeta&, const InclusionMeta&) = default;
};

support::json::Result<InclusionMeta> inclusion_meta_from_str(std::string_view text);
support::json::Result<InclusionMeta> inclusion_meta_from_value(const support::json::Value& value);
support::json::Result<InclusionMeta> inclusion_meta_from_content(const support::json::Buffered& content);
void write_inclusion_meta_json(const InclusionMeta& meta, std::string& out);
support::json::Value inclusion_meta_to_value(const InclusionMeta& meta);

}  // namespace store
