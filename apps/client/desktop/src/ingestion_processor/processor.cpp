#include "kestrin/ingestion_processor/processor.hpp"

#include <fmt/format.h>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/tessel_sidecar/client.hpp"
#include "kestrin/tessel_sidecar/manager.hpp"
#include "store/db/access.hpp"
#include "store/db/content_source_repo.hpp"
#include "store/db/ingestion_queue_repo.hpp"
#include "store/db/pending_content_repo.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace kestrin {

namespace {

namespace slog = support::log;
namespace db = store::db;

constexpr const auto& kLog = slog::app::ingestion;

using Pool = std::shared_ptr<store::DatabasePool>;
using State = std::shared_ptr<TesselSidecarState>;

IngestPayload request_of(const store::PendingContent& row) {
  IngestPayload r;
  r.source = row.source_type;
  r.url = row.source_url;
  r.content = row.content;
  auto present = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  r.title = present(row.title);
  r.author = present(row.author);
  r.channel = present(row.channel);
  r.app_name = present(row.app_name);
  r.bundle_id = present(row.bundle_id);
  return r;
}

// A confirmed row: its source records the document, its open jobs complete
// and the row leaves the queue. Store errors are logged or ignored; they
// never turn the confirmation into a failure.
void settle_confirmed(const store::DatabasePool& pool, const store::PendingContent& row,
                      const IngestContentResponse& answer, bool skipped) {
  auto conn = pool.get_connection();
  if (!conn) return;
  auto& database = conn->db();
  const auto chunks = static_cast<std::int32_t>(answer.chunk_count.value_or(0));
  const std::string_view kind = skipped ? " (skipped/reconcile)" : "";
  if (answer.tessel_doc_id) {
    if (auto marked = store::mark_content_source_ingested(database, row.source_id, *answer.tessel_doc_id, chunks);
        marked)
      slog::writef(kLog, "✅ mark_ingested{} succeeded for source_id={}", kind, row.source_id.to_string());
    else
      slog::writef(kLog, "❌ mark_ingested{} FAILED for source_id={}: {}", kind, row.source_id.to_string(),
                   marked.error().display());
  } else if (!skipped) {
    slog::writef(kLog, "⚠️  No tessel_doc_id returned, skipping mark_ingested for source_id={}",
                 row.source_id.to_string());
    // Indexed all the same: the source is not left pending.
    (void)store::mark_content_source_indexed(database, row.source_id, chunks);
  } else {
    // Nothing of it is indexed ("Content too short to index"): the source
    // is not left pending, and says why.
    (void)store::mark_content_source_failed(database, row.source_id, answer.message.value_or("skipped"));
  }
  if (auto jobs = store::list_ingestion_jobs_for_source(database, row.source_id); jobs) {
    for (const auto& job : *jobs)
      if (job.status == store::JobStatus::Queued || job.status == store::JobStatus::Processing)
        (void)store::complete_ingestion_job(database, job.id);
  }
  (void)store::delete_pending_content(database, row.id);
}

}  // namespace

Task<std::expected<store::IngestionStats, std::string>> process_pending_batch(Pool pool, State state,
                                                                              IngestionConfig config) {
  using Out = std::expected<store::IngestionStats, std::string>;
  const bool up = co_await state->running();
  if (!up) co_return std::unexpected(std::string("Tessel sidecar is not running"));
  std::vector<store::PendingContent> rows;
  {
    auto conn = pool->get_connection();
    if (!conn) co_return std::unexpected("Database error: " + conn.error().display());
    auto due = store::select_due_pending_content(conn->db(), config.batch_size);
    if (!due) co_return std::unexpected("Database error: " + due.error().display());
    rows = std::move(*due);
  }
  store::IngestionStats stats;
  if (rows.empty()) co_return Out(stats);
  slog::writef(kLog, "📤 DEQUEUE: Processing batch of {} pending items", rows.size());
  const TesselSidecarClient client = make_sidecar_client(*state);
  for (const auto& row : rows) {
    ++stats.processed;
    const std::string retry =
        row.retry_count > 0 ? fmt::format(" (retry {}/{})", row.retry_count, store::kMaxIngestAttempts) : "";
    slog::writef(kLog, "🚀 SENDING TO SIDECAR: {} | source: {} | size: {} bytes{}", row.title.value_or(row.source_url),
                 row.source_type, row.content_size, retry);
    auto answer = client.post_ingest_content(request_of(row));
    std::string error;
    bool stop = false;
    if (!answer) {
      error = "Sidecar error: " + answer.error().display();
      // No answer at all (refused, closed, timed out): this row's failure,
      // with its retry time, and the end of the batch. A row the service
      // died on would otherwise charge a failure to every row behind it, and
      // after five rounds take them with it; they are sent when the service
      // answers again, their retries untouched, while this row waits. An
      // error the service answered with is the row's alone.
      using Kind = TesselClientError::Kind;
      const Kind kind = answer.error().kind;
      stop = kind != Kind::Http && kind != Kind::Serialization && kind != Kind::Deserialization;
    } else if (answer->status == "created" || answer->status == "updated" || answer->status == "skipped") {
      const bool skipped = answer->status == "skipped";
      settle_confirmed(*pool, row, *answer, skipped);
      const std::string doc = answer->tessel_doc_id.value_or("none");
      if (skipped) {
        ++stats.skipped;
        slog::writef(kLog, "♻️  SKIPPED (duplicate in Tessel): {} | reconciled tessel_doc_id: {}", row.source_url,
                     doc);
      } else {
        ++stats.succeeded;
        slog::writef(kLog, "✅ INGESTED: {} | chunks: {} | tessel_doc_id: {}", row.source_url,
                     answer->chunk_count.value_or(0), doc);
      }
      continue;
    } else {
      error = answer->message.value_or("Unknown error");
    }
    if (auto recorded = store::record_ingest_failure(*pool, row, error, stats); !recorded)
      co_return std::unexpected(recorded.error());
    if (stop) {
      slog::writef(kLog, "⏸️  BATCH STOPPED: the sidecar did not answer; {} rows wait for the next batch",
                   rows.size() - stats.processed);
      break;
    }
  }
  slog::writef(kLog, "📊 BATCH COMPLETE: {} processed | ✅ {} succeeded | ♻️  {} skipped | ❌ {} failed",
               stats.processed, stats.succeeded, stats.skipped, stats.failed);
  co_return Out(stats);
}

Task<std::expected<bool, std::string>> check_pending_and_flush(AppHandle app, Pool pool, State state,
                                                               IngestionConfig config, bool focus_flush) {
  const bool up_at_focus = focus_flush ? co_await state->running() : true;
  if (!up_at_focus) {
    slog::write(kLog, "Main window focused, warming up sidecar...");
    auto up = co_await ensure_running(app, state);
    if (!up) co_return std::unexpected(up.error());
  }
  auto stats = store::pending_stats(*pool);
  if (!stats) co_return std::unexpected(stats.error());
  if (stats->count == 0) co_return false;
  const bool running = co_await state->running();
  if (running) {
    auto batch = co_await process_pending_batch(pool, state, config);
    if (!batch) co_return std::unexpected(batch.error());
    co_return true;
  }
  std::string reason;
  if (focus_flush) {
    reason = "FOCUS FLUSH";
  } else if (static_cast<std::uint64_t>(stats->count) >= config.pending_count_threshold ||
             stats->total_size >= config.pending_bytes_threshold) {
    reason = "THRESHOLD EXCEEDED";
  } else {
    co_return false;
  }
  slog::writef(kLog, "⚡ {}: count={} (threshold={}) | size={} bytes (threshold={}) | Starting sidecar...", reason,
               stats->count, config.pending_count_threshold, stats->total_size, config.pending_bytes_threshold);
  auto started = co_await ensure_running(app, state);
  if (!started) co_return std::unexpected(started.error());
  auto batch = co_await process_pending_batch(pool, state, config);
  if (!batch) co_return std::unexpected(batch.error());
  co_return true;
}

Task<void> process_pending_tick(AppHandle app, bool focus_flush) {
  auto pool = app.state<store::DatabasePool>();
  auto state = app.state<TesselSidecarState>();
  if (!pool || !state) co_return;
  auto outcome = co_await check_pending_and_flush(app, pool, state, IngestionConfig{}, focus_flush);
  if (!outcome) slog::writef(kLog, "Error checking pending content: {}", outcome.error());
  else if (*outcome) slog::write(kLog, "Processed pending content");
}

}  // namespace kestrin
