// Full-text search over turns and rule libraries, and the rebuild of both
// full-text tables. Queries are handed to FTS5 unchanged (its query syntax
// applies) and always as a bound parameter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/access.hpp"
#include "store/error.hpp"
#include "support/uuid.hpp"

namespace store {

// The number of hits returned when the user gives no limit.
inline constexpr std::int64_t kDefaultSearchLimit = 50;

struct SearchHit {
  support::Uuid id;     // the turn or rule library
  std::string snippet;  // matches wrapped in <mark>...</mark>, elisions as "..."
  double rank = 0.0;    // BM25: lower is better
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// Maps one result row by position: 0 the id, 1 the snippet, 2 the rank.
StoreResult<SearchHit> search_hit_from_row(const db::Statement& row);

StoreResult<std::vector<SearchHit>> search_turns(db::Database& conn, std::string_view query,
                                                 std::int64_t limit = kDefaultSearchLimit);
// Only turns linked to the conversation.
StoreResult<std::vector<SearchHit>> search_turns_in_conversation(db::Database& conn, std::string_view query,
                                                                 const support::Uuid& conversation_id,
                                                                 std::int64_t limit = kDefaultSearchLimit);
StoreResult<std::vector<SearchHit>> search_rule_libraries(db::Database& conn, std::string_view query,
                                                          std::int64_t limit = kDefaultSearchLimit);
StoreResult<std::vector<SearchHit>> search_rule_libraries_in_workspace(db::Database& conn, std::string_view query,
                                                                       const support::Uuid& workspace_id,
                                                                       std::int64_t limit = kDefaultSearchLimit);

// Empties and refills both full-text tables from the base rows (complete and
// streaming turns, active rule libraries), one statement at a time without a
// transaction; stops at the first statement that fails.
StoreResult<void> rebuild_search_indexes(db::Database& conn);

}  // namespace store
