// The context window of a conversation: the retrieved chunks its requests
// have carried, how often and how recently each was included, whether it is
// held (sticky) and approved, and its fading relevance score.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/access.hpp"
#include "store/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store {

struct ContextWindowEntry {
  support::Uuid conversation_id;
  std::string chunk_id;
  std::optional<support::Uuid> source_id;
  std::int32_t first_included_turn = 0;
  std::int32_t last_included_turn = 0;
  std::int32_t consecutive_inclusions = 1;
  std::int32_t total_inclusions = 1;
  bool is_sticky = false;
  std::optional<std::int32_t> sticky_until_turn;
  bool user_approved = false;
  std::optional<double> initial_score;
  std::optional<double> current_score;
  double relevance_decay_rate = 0.03;
  support::UtcTime created_at;
  support::UtcTime updated_at;
  friend bool operator==(const ContextWindowEntry&, const ContextWindowEntry&) = default;
};

// Maps the fifteen columns by name; truth values are false for 0 and true
// for any other integer; a NULL `relevance_decay_rate` fails the row.
StoreResult<ContextWindowEntry> context_window_entry_from_row(const db::Row& row);
// Every row of the query in order; all or nothing.
StoreResult<std::vector<ContextWindowEntry>> collect_context_window_rows(db::Statement& rows);

// The conversation's entries, most recently included first.
StoreResult<std::vector<ContextWindowEntry>> list_context_window(db::Database& conn,
                                                                 const support::Uuid& conversation_id);
// NotFound "ContextWindowEntry ({conversation}, {chunk})" when there is no row.
StoreResult<ContextWindowEntry> get_context_window_entry(db::Database& conn, const support::Uuid& conversation_id,
                                                         std::string_view chunk_id);
// Inserts the entry, or refreshes every column of the stored pair but its
// `created_at` from the record.
StoreResult<void> insert_context_window_entry(db::Database& conn, const ContextWindowEntry& entry);
// Inserts a new entry; fails with a `Database` error when the pair is stored.
StoreResult<void> add_context_window_entry(db::Database& conn, const ContextWindowEntry& entry);
// Fades every scored entry of the conversation by its decay rate, `updated_at` now.
StoreResult<void> decay_context_window(db::Database& conn, const support::Uuid& conversation_id,
                                       const support::Clock& clock = support::system_clock());
// Sticky until `last_turn` (none: no end), `updated_at` now. NotFound
// "ContextWindowEntry ({conversation}, {chunk})" when there is no row.
StoreResult<void> make_context_window_sticky(db::Database& conn, const support::Uuid& conversation_id,
                                             std::string_view chunk_id, std::optional<std::int32_t> last_turn,
                                             const support::Clock& clock = support::system_clock());

}  // namespace store
