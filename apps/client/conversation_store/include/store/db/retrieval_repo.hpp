// What a retrieval left behind: the chunks a stored turn was given
// (`turn_context_refs`) and one record per retrieval (`retrieval_sessions`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db/access.hpp"
#include "store/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store {

// One retrieved chunk as a turn keeps it.
struct TurnContextRef {
  std::string chunk_id;
  std::optional<support::Uuid> source_id;
  double relevance_score = 0.0;
  std::int64_t token_count = 0;
  // "tessel", "web_search", "mcp_tool" or "user_provided".
  std::string_view source_system;
};

// Stores the chunks of one retrieval for the turn, in order (their position
// is their index), as one batch: all rows or none. A chunk the turn holds
// already is passed over.
StoreResult<void> insert_turn_context_refs(db::Database& conn, const support::Uuid& turn_id, std::string_view query,
                                           std::span<const TurnContextRef> refs,
                                           const support::Clock& clock = support::system_clock());

struct RetrievalSession {
  support::Uuid id;
  std::optional<support::Uuid> conversation_id;
  std::optional<support::Uuid> turn_id;
  std::string query_text;
  std::string query_hash;
  std::uint32_t top_k = 0;
  std::optional<double> threshold;
  std::uint32_t chunks_returned = 0;
  std::uint32_t chunks_used = 0;
  std::uint32_t total_tokens = 0;
  std::int32_t search_latency_ms = 0;
  std::int32_t total_latency_ms = 0;
};

// Stores the session with the systems it asked (a JSON array of their names),
// created now.
StoreResult<void> insert_retrieval_session(db::Database& conn, const RetrievalSession& session,
                                           std::span<const std::string_view> systems_queried,
                                           const support::Clock& clock = support::system_clock());

}  // namespace store
