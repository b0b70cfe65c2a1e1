// DatabasePool: the one shared way to reach conversations.db.
//
// Connections are opened on the pool's worker threads, prepared with the
// pragmas and the schema before anyone may use them, lent to one caller at a
// time and taken back when the caller drops its PooledConnection. A connection
// is never handed out while a transaction is still open on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "store/error.hpp"
#include "support/sqlite.hpp"

namespace store {

// The pool's settings. The defaults are the shipped values; tests shorten the
// times.
struct PoolSettings {
  std::size_t max_size = 10;
  std::size_t min_idle = 1;
  // How long a check-out waits, and how long building waits for the first
  // prepared connection.
  std::chrono::milliseconds connection_timeout{30'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds reaping_interval{30'000};
  std::size_t worker_threads = 3;
  // Delay before the first retry of a connection that failed to open or to
  // prepare; each later delay doubles, up to half the connection timeout.
  std::chrono::milliseconds first_retry_delay{200};
};

// The per-connection hook.
class SqliteConnectionCustomizer {
 public:
  static constexpr std::string_view debug_name = "SqliteConnectionCustomizer";

  // A new connection has just been opened: pragmas and schema. A failure
  // fails the connection.
  support::sqlite::Result<void> on_acquire(support::sqlite::Database& conn) const;
  // The pool is about to close the connection for good: roll back an open
  // transaction (a failure is reported on standard error), then close it.
  void on_release(support::sqlite::Database& conn) const;
};

namespace detail {
struct PoolCore;
struct PoolOwner;
}  // namespace detail

// A connection lent by the pool; it goes back when this object is dropped.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  support::sqlite::Database& db() noexcept { return *db_; }
  support::sqlite::Database& operator*() noexcept { return *db_; }
  support::sqlite::Database* operator->() noexcept { return db_.get(); }

 private:
  friend class DatabasePool;
  PooledConnection(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<support::sqlite::Database> db,
                   std::chrono::steady_clock::time_point opened);
  void give_back() noexcept;

  std::shared_ptr<detail::PoolCore> core_;
  std::unique_ptr<support::sqlite::Database> db_;
  std::chrono::steady_clock::time_point opened_;
};

// Copies share the one pool; the pool ends with its last copy (connections
// still lent out are closed when they come back).
class DatabasePool {
 public:
  struct State {
    std::size_t connections = 0;       // open: idle and lent out
    std::size_t idle_connections = 0;  // open and idle
  };

  // Builds the pool on the database file and waits (up to the connection
  // timeout) until the first connection is open and prepared; otherwise fails
  // with `Pool` "timed out waiting for connection[: last error]".
  static StoreResult<DatabasePool> build(const std::filesystem::path& file, PoolSettings settings = {});

  // A prepared connection, waiting up to the connection timeout for one.
  StoreResult<PooledConnection> get_connection() const;

  [[nodiscard]] State state() const;
  [[nodiscard]] const PoolSettings& settings() const;

 private:
  explicit DatabasePool(std::shared_ptr<detail::PoolOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::PoolOwner> owner_;
};

}  // namespace store
