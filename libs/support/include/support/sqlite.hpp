// Thin RAII layer over the SQLite C API.
//
// Every fallible call returns std::expected carrying the SQLite result code and
// the library's message text. The layer is deliberately policy free: no retry,
// no pragmas, no schema; callers decide those.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace support::sqlite {

// A failure reported by SQLite: the (extended) result code and its message.
struct Error {
  int code = 0;
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// The storage class of a column value in the current row.
enum class StorageClass { Integer, Float, Text, Blob, Null };

std::string_view storage_class_name(StorageClass cls) noexcept;

// Open flags (the SQLITE_OPEN_* values, mirrored so callers need not include
// sqlite3.h).
namespace open_flags {
inline constexpr int read_only = 0x00000001;
inline constexpr int read_write = 0x00000002;
inline constexpr int create = 0x00000004;
inline constexpr int uri = 0x00000040;
inline constexpr int no_mutex = 0x00008000;
inline constexpr int full_mutex = 0x00010000;
}  // namespace open_flags

class Statement;

class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  Database(Database&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  ~Database();

  // Opens `path` with the given open_flags; extended result codes are turned
  // on. The connection is closed again when opening fails.
  static Result<Database> open(const std::filesystem::path& path, int flags);

  bool is_open() const noexcept { return handle_ != nullptr; }
  sqlite3* handle() const noexcept { return handle_; }

  Result<void> set_busy_timeout(int milliseconds);

  // Runs one or more statements without parameters; result rows are dropped.
  Result<void> exec(std::string_view sql);

  Result<Statement> prepare(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const noexcept;
  std::int64_t last_insert_rowid() const noexcept;
  // True while a transaction begun on this connection is open.
  bool in_transaction() const noexcept;

  // Closes the connection now (also done by the destructor).
  Result<void> close();

  // The error currently recorded on the connection.
  Error last_error() const;

 private:
  explicit Database(sqlite3* handle) : handle_(handle) {}
  sqlite3* handle_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Parameter indices start at 1, as in SQLite.
  Result<void> bind_null(int index);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_blob(int index, std::span<const std::byte> value);

  // Index of a named parameter (":name", "@name", "$name" or "?NNN"), or an
  // error when the statement has none of that name.
  Result<int> parameter_index(std::string_view name) const;
  Result<void> bind_null(std::string_view name);
  Result<void> bind_int64(std::string_view name, std::int64_t value);
  Result<void> bind_double(std::string_view name, double value);
  Result<void> bind_text(std::string_view name, std::string_view value);
  Result<void> bind_blob(std::string_view name, std::span<const std::byte> value);

  // Advances the statement: true when a row is available, false when done.
  Result<bool> step();
  Result<void> reset();
  Result<void> clear_bindings();

  int column_count() const noexcept;
  std::string column_name(int index) const;
  StorageClass column_type(int index) const noexcept;

  // Typed getters refuse a value of another storage class, so a caller can
  // never mistake a NULL or a blob for text or a number.
  Result<std::int64_t> column_int64(int index) const;
  Result<double> column_double(int index) const;  // INTEGER values widen
  Result<std::string> column_text(int index) const;
  Result<std::string> column_blob(int index) const;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error error_from(int rc) const;
  Error wrong_type(int index, StorageClass got) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Begins a transaction and rolls it back on destruction unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate, Exclusive };

  static Result<Transaction> begin(Database& db, Mode mode = Mode::Deferred);

  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();
  // Rolls back now; further calls do nothing.
  Result<void> rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace support::sqlite
