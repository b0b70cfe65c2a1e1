#include "store/db/ingestion_queue_repo.hpp"

#include <fmt/format.h>

#include "enum_texts.hpp"
#include "try_assign.hpp"

namespace store {

namespace {
constexpr auto kJobType = db::enum_texts<JobType>("job type", "ingest", "reingest", "delete");
constexpr auto kJobStatus =
    db::enum_texts<JobStatus>("job status", "queued", "processing", "completed", "failed", "cancelled");

StoreResult<void> finish_job(db::Database& conn, const support::Uuid& job_id, std::string_view sql,
                             std::initializer_list<db::SqlValue> params) {
  auto changed = db::execute(conn, sql, params);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(StoreError::not_found(fmt::format("IngestionJob {}", job_id)));
  return {};
}
}  // namespace

std::string_view job_type_text(JobType type) noexcept {
  return kJobType.text(type);
}

StoreResult<JobType> parse_job_type(std::string_view text) {
  return kJobType.parse(text);
}

std::string_view job_status_text(JobStatus status) noexcept {
  return kJobStatus.text(status);
}

StoreResult<JobStatus> parse_job_status(std::string_view text) {
  return kJobStatus.parse(text);
}

IngestionJob new_ingestion_job(const support::Uuid& source_id, const support::Clock& clock) {
  IngestionJob job;
  job.id = support::Uuid::v4();
  job.source_id = source_id;
  job.queued_at = support::now_utc(clock);
  return job;
}

StoreResult<void> insert_ingestion_job(db::Database& conn, const IngestionJob& job) {
  auto r = db::execute(
      conn,
      "INSERT INTO ingestion_queue (id, source_id, priority, job_type, status, attempts, "
      "max_attempts, error_message, queued_at, started_at, completed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      {db::sql_uuid(job.id), db::sql_uuid(job.source_id), db::sql_int(job.priority),
       db::sql_text(job_type_text(job.job_type)), db::sql_text(job_status_text(job.status)), db::sql_int(job.attempts),
       db::sql_int(job.max_attempts), db::sql_optional_text(job.error_message), db::sql_time(job.queued_at),
       db::sql_optional_time(job.started_at), db::sql_optional_time(job.completed_at)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Every column is read first; the ids, enumerations and times are parsed
// after.
StoreResult<IngestionJob> ingestion_job_from_row(const db::Row& row) {
  IngestionJob j;
  db::ColumnText id, source_id, type, status, queued;
  std::optional<db::ColumnText> started, completed;
  KESTRIN_TRY_ASSIGN(id, row.column_text("id"));
  KESTRIN_TRY_ASSIGN(source_id, row.column_text("source_id"));
  KESTRIN_TRY_ASSIGN(type, row.column_text("job_type"));
  KESTRIN_TRY_ASSIGN(status, row.column_text("status"));
  KESTRIN_TRY_ASSIGN(queued, row.column_text("queued_at"));
  KESTRIN_TRY_ASSIGN(started, row.optional_column_text("started_at"));
  KESTRIN_TRY_ASSIGN(completed, row.optional_column_text("completed_at"));
  KESTRIN_TRY_ASSIGN(j.error_message, row.optional_text("error_message"));
  KESTRIN_TRY_ASSIGN(j.priority, row.i32("priority"));
  KESTRIN_TRY_ASSIGN(j.attempts, row.i32("attempts"));
  KESTRIN_TRY_ASSIGN(j.max_attempts, row.i32("max_attempts"));

  KESTRIN_TRY_ASSIGN(j.id, db::parse_uuid(id));
  KESTRIN_TRY_ASSIGN(j.source_id, db::parse_uuid(source_id));
  KESTRIN_TRY_ASSIGN(j.job_type, parse_job_type(type.text));
  KESTRIN_TRY_ASSIGN(j.status, parse_job_status(status.text));
  KESTRIN_TRY_ASSIGN(j.queued_at, db::parse_time(queued));
  KESTRIN_TRY_ASSIGN(j.started_at, db::parse_optional_time(started));
  KESTRIN_TRY_ASSIGN(j.completed_at, db::parse_optional_time(completed));
  return j;
}

StoreResult<std::optional<IngestionJob>> next_ingestion_job_row(db::Statement& rows) {
  return db::next_row(rows, ingestion_job_from_row);
}

StoreResult<std::vector<IngestionJob>> list_ingestion_jobs_for_source(db::Database& conn,
                                                                      const support::Uuid& source_id) {
  auto stmt = db::prepare(conn, "SELECT * FROM ingestion_queue WHERE source_id = ?1 ORDER BY queued_at DESC");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(source_id)}); !b) return std::unexpected(b.error());
  return db::collect_rows(*stmt, ingestion_job_from_row);
}

// OR REPLACE: a finished job of the same source, type and status that is
// already stored gives way to this one instead of making the update fail.
StoreResult<void> complete_ingestion_job(db::Database& conn, const support::Uuid& job_id, const support::Clock& clock) {
  return finish_job(conn, job_id,
                    "UPDATE OR REPLACE ingestion_queue SET status = 'completed', error_message = NULL, "
                    "completed_at = ?2 WHERE id = ?1",
                    {db::sql_uuid(job_id), db::sql_text(db::now_text(clock))});
}

StoreResult<void> fail_ingestion_job(db::Database& conn, const support::Uuid& job_id, std::string_view error,
                                     const support::Clock& clock) {
  return finish_job(conn, job_id,
                    "UPDATE OR REPLACE ingestion_queue SET status = 'failed', error_message = ?2, "
                    "completed_at = ?3 WHERE id = ?1",
                    {db::sql_uuid(job_id), db::sql_text(error), db::sql_text(db::now_text(clock))});
}

}  // namespace store
