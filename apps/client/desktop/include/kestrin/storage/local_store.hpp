#pragma once
// Opening the local store at start: conversations.db in the application data
// folder, behind the one shared connection pool.
//
// The folders are created 0700 and the database file 0600 before SQLite
// opens it, so its -wal and -shm files, which SQLite creates with the
// database file's mode, are private too. (The process's file-creation mask is
// never changed: it is process-wide, and the toolkit's threads create files
// of their own.)

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "store/db/pool.hpp"
#include "store/error.hpp"

namespace kestrin {

// Why the local store could not be opened.
class StoreInitError {
 public:
  enum class Kind { AppDataDir, Store };

  // The application data folder is unknown, or the database's folder cannot
  // be created; the cause's text.
  static StoreInitError app_data_dir(std::string text) { return StoreInitError(std::move(text)); }
  // The pool could not be built.
  static StoreInitError store(store::StoreError error) { return StoreInitError(std::move(error)); }

  [[nodiscard]] Kind kind() const { return error_ ? Kind::Store : Kind::AppDataDir; }
  // AppDataDir("text") or Store(<the store error's debug form>).
  [[nodiscard]] std::string debug() const;

 private:
  explicit StoreInitError(std::string text) : text_(std::move(text)) {}
  explicit StoreInitError(store::StoreError error) : error_(std::move(error)) {}
  std::string text_;
  std::optional<store::StoreError> error_;
};

// Opens the pool on <data_dir>/conversations.db; waits (up to the settings'
// connection timeout) for the first prepared connection.
std::expected<store::DatabasePool, StoreInitError> open_local_store(
    const std::expected<std::filesystem::path, std::string>& data_dir, store::PoolSettings settings = {});

}  // namespace kestrin
