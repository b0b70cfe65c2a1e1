#include "store/db/content_source_repo.hpp"

#include <fmt/format.h>

#include "enum_texts.hpp"
#include "try_assign.hpp"

namespace store {

namespace {
constexpr auto kSourceType =
    db::enum_texts<SourceType>("source type", "file", "directive", "url", "clipboard", "conversation", "attachment");
constexpr auto kIngestionStatus = db::enum_texts<IngestionStatus>("ingestion status", "pending", "queued", "processing",
                                                                  "ingested", "failed", "stale");
}  // namespace

std::string_view source_type_text(SourceType type) noexcept {
  return kSourceType.text(type);
}

StoreResult<SourceType> parse_content_source_type(std::string_view text) {
  return kSourceType.parse(text);
}

std::string_view ingestion_status_text(IngestionStatus status) noexcept {
  return kIngestionStatus.text(status);
}

StoreResult<IngestionStatus> parse_ingestion_status(std::string_view text) {
  return kIngestionStatus.parse(text);
}

// Every column is read first; the ids, enumerations and times are parsed
// after, so a row with a NULL or mistyped column fails on that.
StoreResult<ContentSource> content_source_from_row(const db::Row& row) {
  ContentSource s;
  db::ColumnText id, type, status, created, updated;
  std::optional<db::ColumnText> ref_id, last_ingested, last_modified;
  KESTRIN_TRY_ASSIGN(id, row.column_text("id"));
  KESTRIN_TRY_ASSIGN(type, row.column_text("source_type"));
  KESTRIN_TRY_ASSIGN(status, row.column_text("ingestion_status"));
  KESTRIN_TRY_ASSIGN(created, row.column_text("created_at"));
  KESTRIN_TRY_ASSIGN(updated, row.column_text("updated_at"));
  KESTRIN_TRY_ASSIGN(s.source_path, row.optional_text("source_path"));
  KESTRIN_TRY_ASSIGN(ref_id, row.optional_column_text("source_ref_id"));
  KESTRIN_TRY_ASSIGN(s.content_hash, row.optional_text("content_hash"));
  KESTRIN_TRY_ASSIGN(s.mime_type, row.optional_text("mime_type"));
  KESTRIN_TRY_ASSIGN(s.tessel_doc_id, row.optional_text("tessel_doc_id"));
  KESTRIN_TRY_ASSIGN(s.embedding_model_version, row.optional_text("embedding_model_version"));
  KESTRIN_TRY_ASSIGN(s.ingestion_error, row.optional_text("ingestion_error"));
  KESTRIN_TRY_ASSIGN(last_ingested, row.optional_column_text("last_ingested_at"));
  KESTRIN_TRY_ASSIGN(last_modified, row.optional_column_text("last_modified_at"));
  KESTRIN_TRY_ASSIGN(s.content_size, row.optional_i64("content_size"));
  KESTRIN_TRY_ASSIGN(s.chunk_count, row.i32("chunk_count"));

  KESTRIN_TRY_ASSIGN(s.id, db::parse_uuid(id));
  KESTRIN_TRY_ASSIGN(s.source_ref_id, db::parse_optional_uuid(ref_id));
  KESTRIN_TRY_ASSIGN(s.source_type, parse_content_source_type(type.text));
  KESTRIN_TRY_ASSIGN(s.ingestion_status, parse_ingestion_status(status.text));
  KESTRIN_TRY_ASSIGN(s.last_ingested_at, db::parse_optional_time(last_ingested));
  KESTRIN_TRY_ASSIGN(s.last_modified_at, db::parse_optional_time(last_modified));
  KESTRIN_TRY_ASSIGN(s.created_at, db::parse_time(created));
  KESTRIN_TRY_ASSIGN(s.updated_at, db::parse_time(updated));
  return s;
}

StoreResult<std::optional<ContentSource>> next_content_source_row(db::Statement& rows) {
  return db::next_row(rows, content_source_from_row);
}

StoreResult<ContentSource> query_content_source_row(db::Statement& stmt, std::string_view param) {
  if (auto b = db::bind_all(stmt, {db::sql_text(param)}); !b) return std::unexpected(b.error());
  auto row = next_content_source_row(stmt);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::database(db::query_returned_no_rows()));
  return std::move(**row);
}

StoreResult<void> mark_content_source_ingested(db::Database& conn, const support::Uuid& id,
                                               std::string_view tessel_doc_id, std::int32_t chunk_count,
                                               const support::Clock& clock) {
  auto changed = db::execute(conn,
                             "UPDATE content_sources SET tessel_doc_id = ?2, chunk_count = ?3, "
                             "embedding_model_version = ?4, ingestion_status = 'ingested', ingestion_error = NULL, "
                             "last_ingested_at = ?5, updated_at = ?5 WHERE id = ?1",
                             {db::sql_uuid(id), db::sql_text(tessel_doc_id), db::sql_int(chunk_count),
                              db::sql_text(kEmbeddingModelVersion), db::sql_text(db::now_text(clock))});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(StoreError::not_found(fmt::format("ContentSource {}", id)));
  return {};
}

StoreResult<void> mark_content_source_failed(db::Database& conn, const support::Uuid& id, std::string_view error,
                                             const support::Clock& clock) {
  auto changed = db::execute(conn,
                             "UPDATE content_sources SET ingestion_status = 'failed', ingestion_error = ?2, "
                             "updated_at = ?3 WHERE id = ?1",
                             {db::sql_uuid(id), db::sql_text(error), db::sql_text(db::now_text(clock))});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(StoreError::not_found(fmt::format("ContentSource {}", id)));
  return {};
}

StoreResult<void> mark_content_source_indexed(db::Database& conn, const support::Uuid& id, std::int32_t chunk_count,
                                              const support::Clock& clock) {
  auto changed = db::execute(conn,
                             "UPDATE content_sources SET chunk_count = ?2, embedding_model_version = ?3, "
                             "ingestion_status = 'ingested', ingestion_error = NULL, last_ingested_at = ?4, "
                             "updated_at = ?4 WHERE id = ?1",
                             {db::sql_uuid(id), db::sql_int(chunk_count), db::sql_text(kEmbeddingModelVersion),
                              db::sql_text(db::now_text(clock))});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(StoreError::not_found(fmt::format("ContentSource {}", id)));
  return {};
}

StoreResult<void> delete_content_source(db::Database& conn, const support::Uuid& id) {
  auto changed = db::execute(conn, "DELETE FROM content_sources WHERE id = ?1", {db::sql_uuid(id)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(StoreError::not_found(fmt::format("ContentSource {}", id)));
  return {};
}

namespace {
constexpr std::string_view kMemoryFilter = "source_type != 'directive' AND ingestion_status = 'ingested'";
}  // namespace

StoreResult<std::vector<ContentSource>> list_memories(db::Database& conn) {
  auto stmt =
      db::prepare(conn, fmt::format("SELECT * FROM content_sources WHERE {} ORDER BY created_at DESC", kMemoryFilter));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return db::collect_rows(*stmt, content_source_from_row);
}

StoreResult<std::int64_t> delete_memories(db::Database& conn) {
  return db::execute(conn, fmt::format("DELETE FROM content_sources WHERE {}", kMemoryFilter),
                     std::span<const db::SqlValue>{});
}

StoreResult<std::vector<ContentSourceTally>> tally_content_sources(db::Database& conn) {
  auto stmt = db::prepare(conn,
                          "SELECT ingestion_status, source_type, COUNT(*) FROM content_sources "
                          "GROUP BY ingestion_status, source_type");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<ContentSourceTally> out;
  for (;;) {
    auto more = from_sqlite(stmt->step());
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto status = stmt->column_text(0);
    auto type = stmt->column_text(1);
    auto count = stmt->column_int64(2);
    if (!status || !type || !count) continue;
    out.push_back(ContentSourceTally{std::string(*status), std::string(*type), *count});
  }
}

}  // namespace store
