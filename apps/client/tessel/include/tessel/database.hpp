// The layer under every database of the engine (chunk rows, BM25 statistics,
// directive reads): the connection settings and the retried named operation
// under which every SQLite statement runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/sqlite.hpp"
#include "tessel/error.hpp"

namespace tessel {

// Retry policy of the named operations.
struct RetryConfig {
  std::uint64_t max_retries = 3;  // so at most 4 attempts
  double backoff_base = 1.5;
  double max_delay_secs = 30.0;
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
auto execute_with_retry(const RetryConfig& config, std::string_view name, F&& attempt) -> std::invoke_result_t<F&> {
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

// Connections to one database file kept open between its reads: opening one,
// and its first lookups with nothing of the file in its page cache yet, cost
// more than a query's read of a few dozen rows. Each connection serves one
// caller at a time. A kept connection whose path names another file by the
// time it is asked for (the file was removed or replaced) is closed instead
// of handed out, as is one handed back inside a transaction or discarded
// after a failure; at most `kept` idle ones stay open.
class KeptConnections {
 public:
  explicit KeptConnections(std::filesystem::path path, std::size_t kept = 8);
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // The file a connection was opened on: device and inode.
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
  };

  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    support::sqlite::Database& operator*() noexcept { return db_; }
    support::sqlite::Database* operator->() noexcept { return &db_; }
    // The connection is closed when the lease ends instead of being kept.
    void discard() noexcept { owner_ = nullptr; }

   private:
    friend class KeptConnections;
    Lease(const KeptConnections* owner, support::sqlite::Database db, FileId file) noexcept
        : owner_(owner), db_(std::move(db)), file_(file) {}
    const KeptConnections* owner_;
    support::sqlite::Database db_;
    FileId file_;
  };

  // A kept connection to the file the path names now, else a new one
  // (open_database_connection: created when missing).
  Result<Lease> take(const RetryConfig& config) const;

 private:
  struct Idle {
    support::sqlite::Database db;
    FileId file;
  };
  void give_back(support::sqlite::Database db, FileId file) const;

  std::filesystem::path path_;
  std::size_t kept_;
  mutable std::mutex mutex_;
  mutable std::vector<Idle> idle_;
};

}  // namespace tessel
