#include "store/db/search_repo.hpp"

namespace store {

namespace {

constexpr std::string_view kTurnSearch =
    "SELECT t.id, snippet(conversation_turns_fts, 0, '<mark>', '</mark>', '...', 32) as snippet, "
    "bm25(conversation_turns_fts) as rank "
    "FROM conversation_turns_fts "
    "JOIN conversation_turns t ON t.rowid = conversation_turns_fts.rowid "
    "WHERE conversation_turns_fts MATCH ?1 "
    "ORDER BY rank LIMIT ?2";

constexpr std::string_view kTurnSearchInConversation =
    "SELECT t.id, snippet(conversation_turns_fts, 0, '<mark>', '</mark>', '...', 32) as snippet, "
    "bm25(conversation_turns_fts) as rank "
    "FROM conversation_turns_fts "
    "JOIN conversation_turns t ON t.rowid = conversation_turns_fts.rowid "
    "JOIN conversation_turn_links l ON l.turn_id = t.id "
    "WHERE conversation_turns_fts MATCH ?1 AND l.conversation_id = ?2 "
    "ORDER BY rank LIMIT ?3";

constexpr std::string_view kRuleLibrarySearch =
    "SELECT r.id, snippet(rule_libraries_fts, 0, '<mark>', '</mark>', '...', 32) as snippet, "
    "bm25(rule_libraries_fts) as rank "
    "FROM rule_libraries_fts "
    "JOIN rule_libraries r ON r.rowid = rule_libraries_fts.rowid "
    "WHERE rule_libraries_fts MATCH ?1 "
    "ORDER BY rank LIMIT ?2";

constexpr std::string_view kRuleLibrarySearchInWorkspace =
    "SELECT r.id, snippet(rule_libraries_fts, 0, '<mark>', '</mark>', '...', 32) as snippet, "
    "bm25(rule_libraries_fts) as rank "
    "FROM rule_libraries_fts "
    "JOIN rule_libraries r ON r.rowid = rule_libraries_fts.rowid "
    "WHERE rule_libraries_fts MATCH ?1 AND r.workspace_id = ?2 "
    "ORDER BY rank LIMIT ?3";

constexpr std::string_view kRebuild[] = {
    "DELETE FROM conversation_turns_fts",
    "INSERT INTO conversation_turns_fts(rowid, content) "
    "SELECT rowid, COALESCE(json_extract(payload, '$.data.user.text'), '') || ' ' || "
    "COALESCE(json_extract(payload, '$.data.assistant.text'), '') "
    "FROM conversation_turns WHERE status IN ('complete', 'streaming') AND node_type = 'turn'",
    "DELETE FROM rule_libraries_fts",
    "INSERT INTO rule_libraries_fts(rowid, content) "
    "SELECT rowid, COALESCE(name, '') || ' ' || COALESCE(description, '') "
    "FROM rule_libraries WHERE status = 'active'",
};

StoreResult<std::vector<SearchHit>> run_search(db::Database& conn, std::string_view sql,
                                               std::initializer_list<db::SqlValue> params) {
  auto stmt = db::prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, params); !b) return std::unexpected(b.error());
  return db::collect_rows(*stmt, search_hit_from_row);
}

}  // namespace

StoreResult<SearchHit> search_hit_from_row(const db::Statement& row) {
  SearchHit hit;
  auto id = db::uuid_at(row, 0);
  if (!id) return std::unexpected(id.error());
  hit.id = *id;
  auto snippet = db::text_at(row, 1);
  if (!snippet) return std::unexpected(snippet.error());
  hit.snippet = std::move(*snippet);
  auto rank = db::f64_at(row, 2);
  if (!rank) return std::unexpected(rank.error());
  hit.rank = *rank;
  return hit;
}

StoreResult<std::vector<SearchHit>> search_turns(db::Database& conn, std::string_view query, std::int64_t limit) {
  return run_search(conn, kTurnSearch, {db::sql_text(query), db::sql_int(limit)});
}

StoreResult<std::vector<SearchHit>> search_turns_in_conversation(db::Database& conn, std::string_view query,
                                                                 const support::Uuid& conversation_id,
                                                                 std::int64_t limit) {
  return run_search(conn, kTurnSearchInConversation,
                    {db::sql_text(query), db::sql_uuid(conversation_id), db::sql_int(limit)});
}

StoreResult<std::vector<SearchHit>> search_rule_libraries(db::Database& conn, std::string_view query,
                                                          std::int64_t limit) {
  return run_search(conn, kRuleLibrarySearch, {db::sql_text(query), db::sql_int(limit)});
}

StoreResult<std::vector<SearchHit>> search_rule_libraries_in_workspace(db::Database& conn, std::string_view query,
                                                                       const support::Uuid& workspace_id,
                                                                       std::int64_t limit) {
  return run_search(conn, kRuleLibrarySearchInWorkspace,
                    {db::sql_text(query), db::sql_uuid(workspace_id), db::sql_int(limit)});
}

StoreResult<void> rebuild_search_indexes(db::Database& conn) {
  for (std::string_view sql : kRebuild) {
    if (auto r = db::execute(conn, sql, std::span<const db::SqlValue>{}); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace store
