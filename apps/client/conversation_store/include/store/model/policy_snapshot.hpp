#pragma once
// The context policy in force at one node: turn count, active rules, items
// kept in context with how they got there, starred messages, attachments in
// context, token count, relevance threshold and further computed values.
// The collections are hash tables: their written order is not specified.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/model/inclusion_meta.hpp"
#include "store/model/json_kinds.hpp"

namespace store {

struct PolicySnapshot {
  std::uint32_t turn = 0;
  // Order and duplicates kept.
  std::vector<Uuid> active_rules;
  UuidMap<InclusionMeta> sticky_context;
  UuidSet starred_messages;
  UuidMap<InclusionMeta> active_attachments;
  std::uint64_t token_count = 0;
  // A non-finite threshold is written as null.
  std::optional<float> dynamic_threshold;
  JsonMap computed;

  static constexpr std::string_view json_name = "PolicySnapshot";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::defaulted;
    return std::tuple{field("turn", &PolicySnapshot::turn, defaulted),
                      field("active_rules", &PolicySnapshot::active_rules),
                      field("sticky_context", &PolicySnapshot::sticky_context),
                      field("starred_messages", &PolicySnapshot::starred_messages),
                      field("active_attachments", &PolicySnapshot::active_attachments),
                      field("token_count", &PolicySnapshot::token_count, defaulted),
                      field("dynamic_threshold", &PolicySnapshot::dynamic_threshold),
                      field("computed", &PolicySnapshot::computed)};
  }
  friend bool operator==(const PolicySnapshot&, const PolicySnapshot&) = default;
};

// The collections must read and write as lists do (absent: empty; written
// only when not empty); fail the build if the mapping stops seeing them so.
static_assert(support::json::Field<PolicySnapshot, UuidMap<InclusionMeta>>::kList &&
              support::json::Field<PolicySnapshot, UuidSet>::kList &&
              support::json::Field<PolicySnapshot, JsonMap>::kList);

support::json::Result<PolicySnapshot> policy_snapshot_from_str(std::string_view text);
// The snapshot, or the default snapshot in place of any reading error.
PolicySnapshot policy_snapshot_or_default(support::json::Result<PolicySnapshot> read);
support::json::Result<PolicySnapshot> policy_snapshot_from_value(const support::json::Value& value);
std::string write_policy_snapshot_json(const PolicySnapshot& snapshot);
support::json::Value policy_snapshot_to_value(const PolicySnapshot& snapshot);

}  // namespace store
