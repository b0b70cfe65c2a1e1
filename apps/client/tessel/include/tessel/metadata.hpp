// `metadata.db`: one row per stored chunk (vector index, text, meta JSON,
// soft-delete flag), and the retried named operation under which every SQLite
// statement of the engine runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/sqlite.hpp"
#include "tessel/error.hpp"

namespace tessel {

class DiskManager;

// Retry policy of the named operations.
struct RetryConfig {
  std::uint64_t max_retries = 3;  // so at most 4 attempts
  double backoff_base = 1.5;
  double max_delay_secs = 30.0;
};

// One chunk row read back by vector index.
struct MetadataRow {
  std::size_t vector_index = 0;
  std::string text;
  std::string meta;  // exactly as stored
  bool meta_is_json = false;
};

// True for a busy or locked database and for transient I/O failures, which a
// later attempt may get past.
bool is_retryable_error(const EngineError& error);

namespace detail {

// Names the retried operation that the statements of this thread belong to,
// so a test seam can fail the steps of one named operation.
class OperationScope {
 public:
  explicit OperationScope(std::string_view name);
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  std::string_view previous_;
};

std::string_view current_operation() noexcept;

// min(base^attempt, cap) seconds, slept on the calling thread.
void retry_sleep(const RetryConfig& config, std::uint64_t attempt);

EngineError retries_exhausted(std::string_view name, std::uint64_t attempts, const EngineError& last);

}  // namespace detail

// Runs `attempt` (a callable returning Result<T>) up to max_retries + 1
// times: a non-retryable failure returns at once; a retryable one is followed
// by a sleep of min(backoff_base^n, max_delay_secs) seconds (none after the
// last attempt); when every attempt failed, DatabaseError "Operation '{}'
// failed after {} retries: {}" with the last error's display text.
template <typename F>
auto execute_with_retry(const RetryConfig& config, std::string_view name, F&& attempt)
    -> std::invoke_result_t<F&> {
  detail::OperationScope scope(name);
  std::invoke_result_t<F&> last = attempt();
  for (std::uint64_t n = 0;; ++n) {
    if (last.has_value() || !is_retryable_error(last.error())) return last;
    if (n >= config.max_retries) break;
    detail::retry_sleep(config, n);
    last = attempt();
  }
  return std::unexpected(detail::retries_exhausted(name, config.max_retries + 1, last.error()));
}

// Opens (creating when missing, 0600) a SQLite file for one operation: busy
// timeout 5000 ms, WAL journal, synchronous NORMAL, in-memory temporary
// storage and a 256 MiB memory map.
Result<support::sqlite::Database> open_database_connection(const std::filesystem::path& path,
                                                           const RetryConfig& config);

// Table `chunks`, the migrations of older files and the three indexes.
Result<void> prepare_chunks_schema(support::sqlite::Database& db, const RetryConfig& config);

Result<bool> column_exists(support::sqlite::Database& db, std::string_view column);

// Inserts the rows of one batch (vector indices start, start + 1, ...) in one
// transaction.
Result<void> save_batch_metadata(const RetryConfig& config, support::sqlite::Database& db, std::size_t start,
                                 std::span<const std::string> texts, std::span<const std::string> metas);

// Removes every row whose vector index is `start` or more.
Result<void> rollback_save_batch_metadata(const RetryConfig& config, support::sqlite::Database& db,
                                          std::size_t start);

// Live rows among the given vector indices, in the database's order.
Result<std::vector<MetadataRow>> fetch_metadata(const DiskManager& manager, std::span<const std::size_t> indices);

// Number of live rows (not of stored vectors).
Result<std::size_t> get_chunk_count(const DiskManager& manager);

// Marks deleted every live row whose meta holds "key":"value" (with or
// without a blank after the colon); returns the number newly marked.
Result<std::size_t> delete_by_metadata_field(const DiskManager& manager, std::string_view key,
                                             std::string_view value);

// `text` with the LIKE wildcards and the escape character escaped for
// ESCAPE '\'.
std::string escape_like(std::string_view text);

}  // namespace tessel
