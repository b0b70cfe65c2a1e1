#include "store/db/pending_content_repo.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <unordered_set>

#include "store/db/content_source_repo.hpp"
#include "store/db/ingestion_queue_repo.hpp"
#include "store/db/unit_of_work.hpp"
#include "store/log.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "try_assign.hpp"

namespace store {

namespace {

// Rows whose unreadable content has been reported in this process: one
// warning per row, not one per batch pass.
class UnreadableReports {
 public:
  bool first_report(const support::Uuid& id) {
    std::lock_guard lock(mutex_);
    return seen_.insert(id).second;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<support::Uuid> seen_;
};

UnreadableReports& unreadable_reports() {
  static UnreadableReports* const reports = new UnreadableReports;
  return *reports;
}

std::string recording_failure(const StoreError& e) {
  return fmt::format("Database error recording failure: {}", e.display());
}

support::UtcTime plus_seconds(support::UtcTime t, std::int64_t seconds) {
  return support::UtcTime::from_unix(t.unix_seconds() + seconds, t.nanos());
}

// Reads and raises the failure count in one write transaction, so that two
// failures recorded at once cannot both read the same count. Answers the
// new count.
StoreResult<std::int64_t> bump_retry_count(db::Database& conn, const support::Uuid& id, std::string_view error,
                                           support::UtcTime now) {
  auto tx = support::sqlite::Transaction::begin(conn, support::sqlite::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(StoreError::database(std::move(tx.error())));
  auto stmt = db::prepare(conn, "SELECT retry_count FROM pending_content WHERE id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(id)}); !b) return std::unexpected(std::move(b.error()));
  auto current = db::next_row(*stmt, [](const db::Statement& row) { return db::i32_at(row, 0); });
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return std::unexpected(StoreError::not_found(fmt::format("PendingContent {}", id)));
  stmt = support::sqlite::Statement();

  const std::int64_t count = **current;
  const std::int64_t new_count = count + 1;
  const db::SqlValue next_retry = new_count < kMaxIngestAttempts
                                      ? db::sql_time(plus_seconds(now, retry_delay_seconds(count)))
                                      : db::SqlValue(nullptr);
  auto updated =
      db::execute(conn,
                  "UPDATE pending_content SET retry_count = ?2, next_retry_at = ?3, last_error = ?4, "
                  "updated_at = ?5 WHERE id = ?1",
                  {db::sql_uuid(id), db::sql_int(new_count), next_retry, db::sql_text(error), db::sql_time(now)});
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (auto c = tx->commit(); !c) return std::unexpected(StoreError::database(std::move(c.error())));
  return new_count;
}

// Fails the source's queued or processing jobs and then the source; each
// step's own failure is passed over.
void fail_source_and_open_jobs(db::Database& conn, const support::Uuid& source_id, std::string_view error,
                               const support::Clock& clock) {
  auto jobs = list_ingestion_jobs_for_source(conn, source_id);
  if (jobs) {
    for (const IngestionJob& job : *jobs) {
      if (job.status != JobStatus::Queued && job.status != JobStatus::Processing) continue;
      (void)fail_ingestion_job(conn, job.id, error, clock);
    }
  }
  (void)mark_content_source_failed(conn, source_id, error, clock);
}

}  // namespace

std::string content_hash(std::string_view source, std::string_view url, std::string_view content) {
  std::string message;
  message.reserve(source.size() + url.size() + content.size() + 2);
  message += source;
  message += '|';
  message += url;
  message += '|';
  message += content;
  return support::sha256_hex(message);
}

std::int64_t retry_delay_seconds(std::int64_t failures_before) noexcept {
  std::int64_t delay = 30;
  for (std::int64_t i = 0; i < failures_before; ++i) {
    if (delay > std::numeric_limits<std::int64_t>::max() / 2) return std::numeric_limits<std::int64_t>::max();
    delay *= 2;
  }
  return delay;
}

StoreResult<PendingContent> pending_content_from_row(const db::Row& row, const ContentKey& key) {
  PendingContent p;
  db::ColumnText id, source_id, created, updated;
  std::optional<std::string> next_retry_text;
  KESTRIN_TRY_ASSIGN(id, row.column_text("id"));
  KESTRIN_TRY_ASSIGN(source_id, row.column_text("source_id"));
  KESTRIN_TRY_ASSIGN(created, row.column_text("created_at"));
  KESTRIN_TRY_ASSIGN(updated, row.column_text("updated_at"));
  KESTRIN_TRY_ASSIGN(next_retry_text, row.optional_text("next_retry_at"));
  KESTRIN_TRY_ASSIGN(p.id, db::parse_uuid(id));
  KESTRIN_TRY_ASSIGN(p.source_id, db::parse_uuid(source_id));
  KESTRIN_TRY_ASSIGN(p.created_at, db::parse_time(created));
  KESTRIN_TRY_ASSIGN(p.updated_at, db::parse_time(updated));
  KESTRIN_TRY_ASSIGN(p.content_hash, row.text("content_hash"));
  std::string stored;
  KESTRIN_TRY_ASSIGN(stored, row.text("content"));
  if (auto opened = open_stored_content(stored, key)) {
    p.content = std::move(*opened);
  } else {
    p.content_unreadable = true;
    p.unreadable_reason = opened.error();
    if (unreadable_reports().first_report(p.id)) {
      support::log::write(store::channel::encryption, warning_text(opened.error()));
    }
  }
  KESTRIN_TRY_ASSIGN(p.title, row.optional_text("title"));
  KESTRIN_TRY_ASSIGN(p.author, row.optional_text("author"));
  KESTRIN_TRY_ASSIGN(p.channel, row.optional_text("channel"));
  KESTRIN_TRY_ASSIGN(p.app_name, row.optional_text("app_name"));
  KESTRIN_TRY_ASSIGN(p.bundle_id, row.optional_text("bundle_id"));
  KESTRIN_TRY_ASSIGN(p.source_url, row.text("source_url"));
  KESTRIN_TRY_ASSIGN(p.source_type, row.text("source_type"));
  KESTRIN_TRY_ASSIGN(p.content_size, row.i64("content_size"));
  // A count that cannot be read counts as no failures yet.
  auto retry = row.i32("retry_count");
  p.retry_count = retry ? *retry : 0;
  if (next_retry_text) {
    if (auto t = support::parse_rfc3339(*next_retry_text)) p.next_retry_at = *t;
  }
  KESTRIN_TRY_ASSIGN(p.last_error, row.optional_text("last_error"));
  return p;
}

StoreResult<std::optional<PendingContent>> next_pending_content_row(db::Statement& rows, const ContentKey& key) {
  return db::next_row(rows, [&key](const db::Row& row) { return pending_content_from_row(row, key); });
}

std::expected<PendingStats, std::string> pending_stats(const DatabasePool& pool) {
  auto fail = [](const StoreError& e) { return std::unexpected(fmt::format("Database error: {}", e.display())); };
  auto conn = pool.get_connection();
  if (!conn) return fail(conn.error());
  // First column of the one row of `sql`, read with `read`.
  auto single = [&](std::string_view sql, auto read) -> decltype(read(std::declval<const db::Statement&>(), 0)) {
    auto stmt = db::prepare(conn->db(), sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto more = stmt->step(); !more) return std::unexpected(StoreError::database(std::move(more.error())));
    return read(*stmt, 0);
  };
  PendingStats stats;
  auto count = single("SELECT COUNT(*) FROM pending_content", db::i64_at);
  if (!count) return fail(count.error());
  stats.count = *count;
  auto total = single("SELECT COALESCE(SUM(content_size), 0) FROM pending_content", db::i64_at);
  if (!total) return fail(total.error());
  stats.total_size = *total;
  auto oldest = single("SELECT MIN(created_at) FROM pending_content", db::optional_text_at);
  if (!oldest) return fail(oldest.error());
  if (*oldest) {
    if (auto t = support::parse_rfc3339(**oldest)) stats.oldest_entry = *t;
  }
  return stats;
}

StoreResult<void> delete_pending_content(db::Database& conn, const support::Uuid& id) {
  auto changed = db::execute(conn, "DELETE FROM pending_content WHERE id = ?1", {db::sql_uuid(id)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(StoreError::not_found(fmt::format("PendingContent {}", id)));
  return {};
}

std::expected<void, std::string> record_ingest_failure(const DatabasePool& pool, const PendingContent& item,
                                                       std::string_view error, IngestionStats& stats,
                                                       const support::Clock& clock) {
  const support::UtcTime now = support::now_utc(clock);
  std::int64_t new_count = 0;
  {
    auto conn = pool.get_connection();
    if (!conn) return std::unexpected(recording_failure(conn.error()));
    auto bumped = bump_retry_count(conn->db(), item.id, error, now);
    if (!bumped) return std::unexpected(recording_failure(bumped.error()));
    new_count = *bumped;
  }
  const std::int64_t attempt = std::int64_t{item.retry_count} + 1;
  if (new_count < kMaxIngestAttempts) {
    support::log::writef(store::channel::ingestion,
                         "⏳ RETRY SCHEDULED: {} | error: {} | attempt {}/{} | next retry in {}s", item.source_url,
                         error, attempt, kMaxIngestAttempts, retry_delay_seconds(item.retry_count));
    ++stats.failed;
    return {};
  }
  // Given up. If the row cannot be removed now, it keeps its final count and
  // no retry time, and the next selection pass removes it.
  if (auto conn = pool.get_connection()) {
    (void)delete_pending_content(conn->db(), item.id);
    fail_source_and_open_jobs(conn->db(), item.source_id, error, clock);
  }
  support::log::writef(store::channel::ingestion, "💀 DEAD-LETTER: {} | error: {} (exhausted {}/{} retries, removed)",
                       item.source_url, error, attempt, kMaxIngestAttempts);
  ++stats.failed;
  return {};
}

StoreResult<std::size_t> purge_dead_pending_content(db::Database& conn, const support::Clock& clock) {
  struct Dead {
    support::Uuid id;
    support::Uuid source_id;
    std::string source_url;
    std::optional<std::string> last_error;
  };
  std::vector<Dead> dead;
  {
    auto stmt = db::prepare(conn,
                            "SELECT id, source_id, source_url, last_error FROM pending_content "
                            "WHERE retry_count >= ?1 AND next_retry_at IS NULL");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = db::bind_all(*stmt, {db::sql_int(kMaxIngestAttempts)}); !b) return std::unexpected(b.error());
    auto rows = db::collect_rows(*stmt, [](const db::Statement& row) -> StoreResult<Dead> {
      Dead d;
      KESTRIN_TRY_ASSIGN(d.id, db::uuid_at(row, 0));
      KESTRIN_TRY_ASSIGN(d.source_id, db::uuid_at(row, 1));
      KESTRIN_TRY_ASSIGN(d.source_url, db::text_at(row, 2));
      KESTRIN_TRY_ASSIGN(d.last_error, db::optional_text_at(row, 3));
      return d;
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    dead = std::move(*rows);
  }
  std::size_t removed = 0;
  for (const Dead& d : dead) {
    if (auto del = delete_pending_content(conn, d.id); !del) {
      // Someone else removed it in between: nothing left to do for it.
      if (del.error().kind() == StoreError::Kind::NotFound) continue;
      return std::unexpected(std::move(del.error()));
    }
    ++removed;
    fail_source_and_open_jobs(conn, d.source_id, d.last_error.value_or("retries exhausted"), clock);
    support::log::writef(store::channel::ingestion, "removed item given up on an earlier pass: {}", d.source_url);
  }
  return removed;
}

StoreResult<std::vector<PendingContent>> select_due_pending_content(db::Database& conn, std::size_t batch_size,
                                                                    const ContentKey& key,
                                                                    const support::Clock& clock) {
  if (auto purged = purge_dead_pending_content(conn, clock); !purged) {
    support::log::writef(store::channel::ingestion, "could not remove items given up earlier: {}",
                         purged.error().display());
  }
  std::vector<PendingContent> batch;
  if (batch_size == 0) return batch;
  std::unordered_set<support::Uuid> taken;
  for (;;) {
    // Rows whose content can never be read here (damaged, or sealed with
    // another key) are taken off the queue rather than passed over on every
    // pass; rows waiting for the key stay.
    std::vector<PendingContent> damaged;
    {
      auto stmt = db::prepare(conn, kDuePendingContentSql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto b = db::bind_all(*stmt,
                                {db::sql_text(db::now_text(clock)), db::sql_int(static_cast<std::int64_t>(batch_size)),
                                 db::sql_int(kMaxIngestAttempts)});
          !b) {
        return std::unexpected(std::move(b.error()));
      }
      while (batch.size() < batch_size) {
        auto next = next_pending_content_row(*stmt, key);
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        PendingContent& item = **next;
        if (taken.contains(item.id)) continue;
        if (item.content_unreadable) {
          if (item.unreadable_reason != OpenContentError::not_initialized) damaged.push_back(std::move(item));
          continue;
        }
        taken.insert(item.id);
        batch.push_back(std::move(item));
      }
    }
    bool removed_any = false;
    for (const PendingContent& item : damaged) {
      std::string_view error = warning_text(item.unreadable_reason.value_or(OpenContentError::decryption_failed));
      if (error.starts_with("WARNING: ")) error.remove_prefix(9);
      if (auto del = delete_pending_content(conn, item.id); !del) {
        if (del.error().kind() != StoreError::Kind::NotFound)
          support::log::writef(store::channel::ingestion, "could not remove unreadable item {}: {}", item.source_url,
                               del.error().display());
        continue;
      }
      removed_any = true;
      fail_source_and_open_jobs(conn, item.source_id, error, clock);
      support::log::writef(store::channel::ingestion, "💀 DEAD-LETTER: {} | error: {} (content cannot be read, removed)",
                           item.source_url, error);
    }
    // Places freed by removed rows are filled from the rows behind them.
    if (!removed_any || batch.size() >= batch_size) break;
  }
  return batch;
}

namespace {

db::SqlValue sql_optional_view(const std::optional<std::string_view>& s) {
  return s ? db::sql_text(*s) : db::SqlValue(nullptr);
}

// The id of the source stored for `url`, a new pending source when none is.
StoreResult<support::Uuid> capture_source(db::Database& conn, const CapturedContent& capture, std::string_view hash,
                                          const db::SqlValue& now) {
  auto stmt = db::prepare(conn, kContentSourceByPathSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = query_content_source_row(*stmt, capture.url);
  if (row) return row->id;
  if (!db::is_query_returned_no_rows(row.error())) return std::unexpected(std::move(row.error()));
  const support::Uuid id = support::Uuid::v4();
  auto inserted = db::execute(
      conn,
      "INSERT INTO content_sources (id, source_type, source_path, source_ref_id, content_hash, content_size, "
      "mime_type, tessel_doc_id, chunk_count, embedding_model_version, ingestion_status, ingestion_error, "
      "last_ingested_at, last_modified_at, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, NULL, ?4, ?5, NULL, NULL, 0, NULL, 'pending', NULL, NULL, NULL, ?6, ?7)",
      {db::sql_uuid(id), db::sql_text(source_type_text(capture.source_type)), db::sql_text(capture.url),
       db::sql_text(hash), db::sql_int(static_cast<std::int64_t>(capture.content.size())), now, now});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return id;
}

// True when a pending row with the hash was there and has been refreshed.
StoreResult<bool> refresh_pending_capture(db::Database& conn, const CapturedContent& capture, std::string_view hash,
                                          const db::SqlValue& now) {
  auto stmt = db::prepare(conn, "SELECT id FROM pending_content WHERE content_hash = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = db::bind_all(*stmt, {db::sql_text(hash)}); !bound) return std::unexpected(std::move(bound.error()));
  auto found = from_sqlite(stmt->step());
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  auto updated = db::execute(conn,
                             "UPDATE pending_content SET title = ?2, author = ?3, channel = ?4, app_name = ?5, "
                             "bundle_id = ?6, updated_at = ?7 WHERE content_hash = ?1",
                             {db::sql_text(hash), sql_optional_view(capture.title), sql_optional_view(capture.author),
                              sql_optional_view(capture.channel), sql_optional_view(capture.app_name),
                              sql_optional_view(capture.bundle_id), now});
  if (!updated) return std::unexpected(std::move(updated.error()));
  return true;
}

StoreResult<std::int64_t> open_ingest_jobs(db::Database& conn, const support::Uuid& source_id) {
  auto stmt = db::prepare(conn,
                          "SELECT COUNT(*) FROM ingestion_queue WHERE source_id = ?1 AND job_type = 'ingest' "
                          "AND status IN ('queued', 'processing')");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = db::bind_all(*stmt, {db::sql_uuid(source_id)}); !bound)
    return std::unexpected(std::move(bound.error()));
  if (auto stepped = from_sqlite(stmt->step()); !stepped) return std::unexpected(std::move(stepped.error()));
  return from_sqlite(stmt->column_int64(0));
}

}  // namespace

StoreResult<CaptureQueued> queue_captured_content(db::Database& conn, const CapturedContent& capture, ContentKey& key,
                                                  const support::Clock& clock) {
  const std::string hash = content_hash(capture.source, capture.url, capture.content);
  const auto now = db::sql_text(db::now_text(clock));

  auto work = UnitOfWork::begin(conn, UnitOfWork::Lock::Immediate);
  if (!work) return std::unexpected(std::move(work.error()));

  auto source_id = capture_source(work->db(), capture, hash, now);
  if (!source_id) return std::unexpected(std::move(source_id.error()));

  auto refreshed = refresh_pending_capture(work->db(), capture, hash, now);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  if (*refreshed) {
    if (auto committed = work->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return CaptureQueued::Refreshed;
  }

  const std::string stored = encrypt_content(capture.content, key);
  auto inserted = db::execute(
      work->db(),
      "INSERT INTO pending_content (id, source_id, content_hash, content, title, author, channel, app_name, "
      "bundle_id, source_url, source_type, content_size, retry_count, next_retry_at, last_error, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0, NULL, NULL, ?13, ?14)",
      {db::sql_uuid(support::Uuid::v4()), db::sql_uuid(*source_id), db::sql_text(hash), db::sql_text(stored),
       sql_optional_view(capture.title), sql_optional_view(capture.author), sql_optional_view(capture.channel),
       sql_optional_view(capture.app_name), sql_optional_view(capture.bundle_id), db::sql_text(capture.url),
       db::sql_text(capture.source), db::sql_int(static_cast<std::int64_t>(capture.content.size())), now, now});
  if (!inserted) return std::unexpected(std::move(inserted.error()));

  auto open_jobs = open_ingest_jobs(work->db(), *source_id);
  if (!open_jobs) return std::unexpected(std::move(open_jobs.error()));
  if (*open_jobs == 0) {
    if (auto job = insert_ingestion_job(work->db(), new_ingestion_job(*source_id, clock)); !job)
      return std::unexpected(std::move(job.error()));
  }
  if (auto committed = work->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return CaptureQueued::Queued;
}

StoreResult<std::int64_t> clear_pending_content(db::Database& conn) {
  return db::execute(conn, "DELETE FROM pending_content", std::span<const db::SqlValue>{});
}

}  // namespace store
