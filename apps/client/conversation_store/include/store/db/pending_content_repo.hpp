// The pending-content queue: captured texts waiting for the retrieval
// service, stored encrypted (store/crypto/content_key.hpp), deduplicated by
// content hash, and retried after 30, 60, 120 and 240 s; the fifth failure
// removes the row and fails its source's open jobs and the source itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/crypto/content_key.hpp"
#include "store/db/access.hpp"
#include "store/db/content_source_repo.hpp"
#include "store/db/pool.hpp"
#include "store/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store {

struct PendingContent {
  support::Uuid id;
  support::Uuid source_id;
  std::string content_hash;
  // The readable text (decrypted when it was stored as an envelope).
  std::string content;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> channel;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::string source_url;
  // The capture's source text as the capture router reported it.
  std::string source_type;
  std::int64_t content_size = 0;
  std::int32_t retry_count = 0;
  std::optional<support::UtcTime> next_retry_at;
  std::optional<std::string> last_error;
  support::UtcTime created_at;
  support::UtcTime updated_at;
  // The stored content could not be opened (another machine's key, damaged
  // envelope, no key yet). `content` is then empty: the envelope must never
  // be taken for captured text, and such an item is not sent.
  bool content_unreadable = false;
  // Why, when it could not be opened. Only "no key yet" can change; the due
  // selection removes any other unreadable row from the queue.
  std::optional<OpenContentError> unreadable_reason;
  friend bool operator==(const PendingContent&, const PendingContent&) = default;
};

struct PendingStats {
  std::int64_t count = 0;
  std::int64_t total_size = 0;
  std::optional<support::UtcTime> oldest_entry;
  friend bool operator==(const PendingStats&, const PendingStats&) = default;
};

// The counters of one batch of the sender.
struct IngestionStats {
  std::uint64_t processed = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const IngestionStats&, const IngestionStats&) = default;
};

// Attempts before an item is given up; also bounds the due-row selection.
inline constexpr std::int32_t kMaxIngestAttempts = 5;

// The batch sender's due rows: new rows that still have attempts left, and
// failed rows whose retry time has come, oldest first. ?1 now as store time
// text, ?2 the batch size, ?3 the maximum of attempts.
inline constexpr std::string_view kDuePendingContentSql =
    "SELECT * FROM pending_content\n"
    "WHERE (next_retry_at IS NULL AND retry_count < ?3)\n"
    "   OR (next_retry_at IS NOT NULL AND next_retry_at <= ?1)\n"
    "ORDER BY created_at ASC\n"
    "LIMIT ?2";

// SHA-256 of source "|" url "|" content (the plaintext), lower-case hex.
std::string content_hash(std::string_view source, std::string_view url, std::string_view content);

// Seconds until a row that has failed `failures_before` times (before this
// failure) is due again: 30 x 2^n, a negative count counting as 0.
std::int64_t retry_delay_seconds(std::int64_t failures_before) noexcept;

// Maps a whole row by column name, opening the content with `key`. A bad
// `next_retry_at` reads as none and a bad `retry_count` as 0. Content that
// cannot be opened marks the item unreadable; its warning is written once per
// row for the life of the process, not on every read.
StoreResult<PendingContent> pending_content_from_row(const db::Row& row, const ContentKey& key);
inline StoreResult<PendingContent> pending_content_from_row(const db::Row& row) {
  return pending_content_from_row(row, content_key());
}
// Steps the query once: the next item, or nullopt at the end.
StoreResult<std::optional<PendingContent>> next_pending_content_row(db::Statement& rows, const ContentKey& key);
inline StoreResult<std::optional<PendingContent>> next_pending_content_row(db::Statement& rows) {
  return next_pending_content_row(rows, content_key());
}

// One captured text to queue, as the capture router reported it.
struct CapturedContent {
  // The capture's source ("chrome", "slack", "clipboard", ...) and the type
  // of content source it makes.
  std::string_view source;
  SourceType source_type = SourceType::File;
  std::string_view url;
  std::string_view content;
  std::optional<std::string_view> title;
  std::optional<std::string_view> author;
  std::optional<std::string_view> channel;
  std::optional<std::string_view> app_name;
  std::optional<std::string_view> bundle_id;
};

enum class CaptureQueued {
  // A new pending row (with its source, when the URL had none, and an ingest
  // job unless one is open).
  Queued,
  // The same text was pending already: its labels and time were refreshed.
  Refreshed,
};

// Queues a capture in one unit of work, so that a pending row never stays
// without its content source or job: the URL's content source (a new pending
// one when there is none), then the row deduplicated by content hash (stored
// encrypted with the machine's key), then an ingest job unless the source has
// one queued or processing.
StoreResult<CaptureQueued> queue_captured_content(db::Database& conn, const CapturedContent& capture, ContentKey& key,
                                                  const support::Clock& clock = support::system_clock());
inline StoreResult<CaptureQueued> queue_captured_content(db::Database& conn, const CapturedContent& capture) {
  return queue_captured_content(conn, capture, content_key());
}

// Removes every pending row; answers how many.
StoreResult<std::int64_t> clear_pending_content(db::Database& conn);

// Count, total size and oldest entry; an error is "Database error: {store error}".
std::expected<PendingStats, std::string> pending_stats(const DatabasePool& pool);

// NotFound "PendingContent {id}" when there is no row.
StoreResult<void> delete_pending_content(db::Database& conn, const support::Uuid& id);

// Records one failed attempt of `item` and adds 1 to `stats.failed`. The
// first four failures schedule a retry ("[ingestion] ⏳ RETRY SCHEDULED: ...");
// the fifth removes the row, fails its source's queued or processing jobs and
// the source ("[ingestion] 💀 DEAD-LETTER: ..."). When the count itself cannot
// be read or written: "Database error recording failure: {store error}",
// nothing printed or counted.
std::expected<void, std::string> record_ingest_failure(const DatabasePool& pool, const PendingContent& item,
                                                       std::string_view error, IngestionStats& stats,
                                                       const support::Clock& clock = support::system_clock());

// Finishes the removal of given-up rows that are still stored (the removal
// at the fifth failure did not run): each is deleted, then its source's open
// jobs and the source are failed. Answers how many rows were removed.
StoreResult<std::size_t> purge_dead_pending_content(db::Database& conn,
                                                    const support::Clock& clock = support::system_clock());

// One pass of the batch sender's selection: first the purge above (a failure
// is logged and the pass goes on), then up to `batch_size` due items, oldest
// first. Unreadable items are passed over, so they neither travel on nor hold
// back the rows behind them.
StoreResult<std::vector<PendingContent>> select_due_pending_content(
    db::Database& conn, std::size_t batch_size, const ContentKey& key,
    const support::Clock& clock = support::system_clock());
inline StoreResult<std::vector<PendingContent>> select_due_pending_content(db::Database& conn, std::size_t batch_size) {
  return select_due_pending_content(conn, batch_size, content_key());
}

}  // namespace store
