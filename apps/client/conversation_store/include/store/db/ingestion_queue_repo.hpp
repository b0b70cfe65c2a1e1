// Ingestion jobs: requests to ingest, re-ingest or delete a content source.
//
// The table keeps at most one job per source, type and status. A finished
// job (completed or failed) therefore supersedes an older finished job of the
// same source, type and status: the older row is removed by the same
// statement that finishes the new one, so a source can be ingested any number
// of times.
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

enum class JobType { Ingest, Reingest, Delete };
enum class JobStatus { Queued, Processing, Completed, Failed, Cancelled };

std::string_view job_type_text(JobType type) noexcept;
// Exact, case-sensitive; anything else: InvalidOperation "Invalid job type: {text}".
StoreResult<JobType> parse_job_type(std::string_view text);

std::string_view job_status_text(JobStatus status) noexcept;
// Exact, case-sensitive; anything else: InvalidOperation "Invalid job status: {text}".
StoreResult<JobStatus> parse_job_status(std::string_view text);

struct IngestionJob {
  support::Uuid id;
  support::Uuid source_id;
  std::int32_t priority = 0;
  JobType job_type = JobType::Ingest;
  JobStatus status = JobStatus::Queued;
  std::int32_t attempts = 0;
  std::int32_t max_attempts = 3;
  std::optional<std::string> error_message;
  support::UtcTime queued_at;
  std::optional<support::UtcTime> started_at;
  std::optional<support::UtcTime> completed_at;
  friend bool operator==(const IngestionJob&, const IngestionJob&) = default;
};

// A fresh ingest job for the source: new id, priority 0, queued, no attempts
// of 3, queued now.
IngestionJob new_ingestion_job(const support::Uuid& source_id, const support::Clock& clock = support::system_clock());

// Inserts all eleven columns. A second queued job of one type for one source
// breaks the table's uniqueness and fails with a `Database` error.
StoreResult<void> insert_ingestion_job(db::Database& conn, const IngestionJob& job);

StoreResult<IngestionJob> ingestion_job_from_row(const db::Row& row);
// Steps the query once: the next job, or nullopt at the end.
StoreResult<std::optional<IngestionJob>> next_ingestion_job_row(db::Statement& rows);

// The jobs of a source, newest `queued_at` first; all or nothing.
StoreResult<std::vector<IngestionJob>> list_ingestion_jobs_for_source(db::Database& conn,
                                                                      const support::Uuid& source_id);

// Status completed, no error, `completed_at` now. Completing a completed job
// again succeeds. NotFound "IngestionJob {id}" when there is no row.
StoreResult<void> complete_ingestion_job(db::Database& conn, const support::Uuid& job_id,
                                         const support::Clock& clock = support::system_clock());

// Status failed with the error text, `completed_at` now. NotFound
// "IngestionJob {id}" when there is no row.
StoreResult<void> fail_ingestion_job(db::Database& conn, const support::Uuid& job_id, std::string_view error,
                                     const support::Clock& clock = support::system_clock());

}  // namespace store
