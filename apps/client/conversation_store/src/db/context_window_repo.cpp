#include "store/db/context_window_repo.hpp"

#include <fmt/format.h>

#include <string>

#include "try_assign.hpp"

namespace store {

namespace {

StoreError entry_not_found(const support::Uuid& conversation_id, std::string_view chunk_id) {
  return StoreError::not_found(fmt::format("ContextWindowEntry ({}, {})", conversation_id, chunk_id));
}

StoreResult<bool> truth(const db::Row& row, std::string_view name) {
  auto v = row.i32(name);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}

}  // namespace

StoreResult<ContextWindowEntry> context_window_entry_from_row(const db::Row& row) {
  ContextWindowEntry e;
  KESTRIN_TRY_ASSIGN(e.conversation_id, row.uuid("conversation_id"));
  KESTRIN_TRY_ASSIGN(e.chunk_id, row.text("chunk_id"));
  KESTRIN_TRY_ASSIGN(e.source_id, row.optional_uuid("source_id"));
  KESTRIN_TRY_ASSIGN(e.first_included_turn, row.i32("first_included_turn"));
  KESTRIN_TRY_ASSIGN(e.last_included_turn, row.i32("last_included_turn"));
  KESTRIN_TRY_ASSIGN(e.consecutive_inclusions, row.i32("consecutive_inclusions"));
  KESTRIN_TRY_ASSIGN(e.total_inclusions, row.i32("total_inclusions"));
  KESTRIN_TRY_ASSIGN(e.is_sticky, truth(row, "is_sticky"));
  KESTRIN_TRY_ASSIGN(e.sticky_until_turn, row.optional_i32("sticky_until_turn"));
  KESTRIN_TRY_ASSIGN(e.user_approved, truth(row, "user_approved"));
  KESTRIN_TRY_ASSIGN(e.initial_score, row.optional_f64("initial_score"));
  KESTRIN_TRY_ASSIGN(e.current_score, row.optional_f64("current_score"));
  KESTRIN_TRY_ASSIGN(e.relevance_decay_rate, row.f64("relevance_decay_rate"));
  KESTRIN_TRY_ASSIGN(e.created_at, row.time("created_at"));
  KESTRIN_TRY_ASSIGN(e.updated_at, row.time("updated_at"));
  return e;
}

StoreResult<std::vector<ContextWindowEntry>> collect_context_window_rows(db::Statement& rows) {
  return db::collect_rows(rows, context_window_entry_from_row);
}

StoreResult<std::vector<ContextWindowEntry>> list_context_window(db::Database& conn,
                                                                 const support::Uuid& conversation_id) {
  auto stmt = db::prepare(conn,
                          "SELECT * FROM conversation_context_window WHERE conversation_id = ?1 "
                          "ORDER BY last_included_turn DESC");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(conversation_id)}); !b) return std::unexpected(b.error());
  return collect_context_window_rows(*stmt);
}

StoreResult<ContextWindowEntry> get_context_window_entry(db::Database& conn, const support::Uuid& conversation_id,
                                                         std::string_view chunk_id) {
  auto stmt =
      db::prepare(conn, "SELECT * FROM conversation_context_window WHERE conversation_id = ?1 AND chunk_id = ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(conversation_id), db::sql_text(chunk_id)}); !b) {
    return std::unexpected(b.error());
  }
  auto row = db::next_row(*stmt, context_window_entry_from_row);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(entry_not_found(conversation_id, chunk_id));
  return std::move(**row);
}

namespace {

constexpr std::string_view kInsertEntrySql =
    "INSERT INTO conversation_context_window (conversation_id, chunk_id, source_id, first_included_turn, "
    "last_included_turn, consecutive_inclusions, total_inclusions, is_sticky, sticky_until_turn, user_approved, "
    "initial_score, current_score, relevance_decay_rate, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

StoreResult<void> write_entry(db::Database& conn, std::string_view sql, const ContextWindowEntry& e) {
  auto r = db::execute(
      conn, sql,
      {db::sql_uuid(e.conversation_id), db::sql_text(e.chunk_id), db::sql_optional_uuid(e.source_id),
       db::sql_int(e.first_included_turn), db::sql_int(e.last_included_turn), db::sql_int(e.consecutive_inclusions),
       db::sql_int(e.total_inclusions), db::sql_int(e.is_sticky ? 1 : 0), db::sql_optional_i32(e.sticky_until_turn),
       db::sql_int(e.user_approved ? 1 : 0), db::sql_optional_f64(e.initial_score),
       db::sql_optional_f64(e.current_score), db::SqlValue(e.relevance_decay_rate), db::sql_time(e.created_at),
       db::sql_time(e.updated_at)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

StoreResult<void> insert_context_window_entry(db::Database& conn, const ContextWindowEntry& e) {
  static const std::string sql =
      std::string(kInsertEntrySql) +
      " ON CONFLICT(conversation_id, chunk_id) DO UPDATE SET source_id = excluded.source_id, "
      "first_included_turn = excluded.first_included_turn, last_included_turn = excluded.last_included_turn, "
      "consecutive_inclusions = excluded.consecutive_inclusions, total_inclusions = excluded.total_inclusions, "
      "is_sticky = excluded.is_sticky, sticky_until_turn = excluded.sticky_until_turn, "
      "user_approved = excluded.user_approved, initial_score = excluded.initial_score, "
      "current_score = excluded.current_score, relevance_decay_rate = excluded.relevance_decay_rate, "
      "updated_at = excluded.updated_at";
  return write_entry(conn, sql, e);
}

StoreResult<void> add_context_window_entry(db::Database& conn, const ContextWindowEntry& e) {
  return write_entry(conn, kInsertEntrySql, e);
}

StoreResult<void> decay_context_window(db::Database& conn, const support::Uuid& conversation_id,
                                       const support::Clock& clock) {
  auto r =
      db::execute(conn,
                  "UPDATE conversation_context_window SET current_score = current_score * (1.0 - "
                  "relevance_decay_rate), updated_at = ?2 WHERE conversation_id = ?1 AND current_score IS NOT NULL",
                  {db::sql_uuid(conversation_id), db::sql_text(db::now_text(clock))});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<void> make_context_window_sticky(db::Database& conn, const support::Uuid& conversation_id,
                                             std::string_view chunk_id, std::optional<std::int32_t> last_turn,
                                             const support::Clock& clock) {
  auto changed = db::execute(conn,
                             "UPDATE conversation_context_window SET is_sticky = 1, sticky_until_turn = ?3, "
                             "updated_at = ?4 WHERE conversation_id = ?1 AND chunk_id = ?2",
                             {db::sql_uuid(conversation_id), db::sql_text(chunk_id), db::sql_optional_i32(last_turn),
                              db::sql_text(db::now_text(clock))});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(entry_not_found(conversation_id, chunk_id));
  return {};
}

}  // namespace store
