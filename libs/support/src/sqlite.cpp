#include "support/sqlite.hpp"

#include <sqlite3.h>

#include <string>

namespace support::sqlite {

namespace {

Error error_of(sqlite3* db, int rc) {
  Error e;
  e.code = rc;
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    e.message = sqlite3_errmsg(db);
  } else {
    e.message = sqlite3_errstr(rc);
  }
  return e;
}

StorageClass to_class(int type) noexcept {
  switch (type) {
    case SQLITE_INTEGER: return StorageClass::Integer;
    case SQLITE_FLOAT: return StorageClass::Float;
    case SQLITE_TEXT: return StorageClass::Text;
    case SQLITE_BLOB: return StorageClass::Blob;
    default: return StorageClass::Null;
  }
}

}  // namespace

std::string_view storage_class_name(StorageClass cls) noexcept {
  switch (cls) {
    case StorageClass::Integer: return "Integer";
    case StorageClass::Float: return "Real";
    case StorageClass::Text: return "Text";
    case StorageClass::Blob: return "Blob";
    case StorageClass::Null: return "Null";
  }
  return "Null";
}

// ---- Database ---------------------------------------------------------------

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

Result<Database> Database::open(const std::filesystem::path& path, int flags) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e;
    e.code = rc;
    e.message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    if (handle != nullptr) sqlite3_close_v2(handle);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(handle, 1);
  return Database(handle);
}

Result<void> Database::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(handle_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error_of(handle_, rc));
  return {};
}

Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string; statements are short.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e;
    e.code = sqlite3_extended_errcode(handle_);
    if (e.code == SQLITE_OK) e.code = rc;
    e.message = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(handle_, sqlite3_extended_errcode(handle_));
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(e));
  }
  return Statement(stmt, handle_);
}

std::int64_t Database::changes() const noexcept {
  return sqlite3_changes64(handle_);
}

std::int64_t Database::last_insert_rowid() const noexcept {
  return sqlite3_last_insert_rowid(handle_);
}

bool Database::in_transaction() const noexcept {
  return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0;
}

Result<void> Database::close() {
  if (handle_ == nullptr) return {};
  const int rc = sqlite3_close(handle_);
  if (rc != SQLITE_OK) return std::unexpected(error_of(handle_, rc));
  handle_ = nullptr;
  return {};
}

Error Database::last_error() const {
  if (handle_ == nullptr) return Error{SQLITE_MISUSE, sqlite3_errstr(SQLITE_MISUSE)};
  return Error{sqlite3_extended_errcode(handle_), sqlite3_errmsg(handle_)};
}

// ---- Statement --------------------------------------------------------------

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Error Statement::error_from(int rc) const {
  return error_of(db_, rc);
}

Error Statement::wrong_type(int index, StorageClass got) const {
  return Error{SQLITE_MISMATCH, "Invalid column type " + std::string(storage_class_name(got)) +
                                    " at index: " + std::to_string(index) + ", name: " + column_name(index)};
}

Result<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

Result<void> Statement::bind_double(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

Result<void> Statement::bind_blob(int index, std::span<const std::byte> value) {
  const int rc = sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

Result<int> Statement::parameter_index(std::string_view name) const {
  const std::string key(name);
  const int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0) return std::unexpected(Error{SQLITE_RANGE, "no parameter named " + key});
  return index;
}

Result<void> Statement::bind_null(std::string_view name) {
  auto i = parameter_index(name);
  if (!i) return std::unexpected(i.error());
  return bind_null(*i);
}
Result<void> Statement::bind_int64(std::string_view name, std::int64_t value) {
  auto i = parameter_index(name);
  if (!i) return std::unexpected(i.error());
  return bind_int64(*i, value);
}
Result<void> Statement::bind_double(std::string_view name, double value) {
  auto i = parameter_index(name);
  if (!i) return std::unexpected(i.error());
  return bind_double(*i, value);
}
Result<void> Statement::bind_text(std::string_view name, std::string_view value) {
  auto i = parameter_index(name);
  if (!i) return std::unexpected(i.error());
  return bind_text(*i, value);
}
Result<void> Statement::bind_blob(std::string_view name, std::span<const std::byte> value) {
  auto i = parameter_index(name);
  if (!i) return std::unexpected(i.error());
  return bind_blob(*i, value);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_from(rc));
}

Result<void> Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

Result<void> Statement::clear_bindings() {
  const int rc = sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

int Statement::column_count() const noexcept {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

StorageClass Statement::column_type(int index) const noexcept {
  return to_class(sqlite3_column_type(stmt_, index));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  const StorageClass cls = column_type(index);
  if (cls != StorageClass::Integer) return std::unexpected(wrong_type(index, cls));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Statement::column_double(int index) const {
  const StorageClass cls = column_type(index);
  if (cls != StorageClass::Float && cls != StorageClass::Integer) {
    return std::unexpected(wrong_type(index, cls));
  }
  return sqlite3_column_double(stmt_, index);
}

Result<std::string> Statement::column_text(int index) const {
  const StorageClass cls = column_type(index);
  if (cls != StorageClass::Text) return std::unexpected(wrong_type(index, cls));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
}

Result<std::string> Statement::column_blob(int index) const {
  const StorageClass cls = column_type(index);
  if (cls != StorageClass::Blob) return std::unexpected(wrong_type(index, cls));
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

// ---- Transaction ------------------------------------------------------------

Result<Transaction> Transaction::begin(Database& db, Mode mode) {
  const char* sql = mode == Mode::Immediate ? "BEGIN IMMEDIATE" : mode == Mode::Exclusive ? "BEGIN EXCLUSIVE" : "BEGIN";
  auto started = db.exec(sql);
  if (!started) return std::unexpected(started.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)rollback();
}

Result<void> Transaction::commit() {
  if (db_ == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "transaction already finished"});
  auto done = db_->exec("COMMIT");
  if (!done) return done;  // still open: the destructor rolls it back
  db_ = nullptr;
  return {};
}

Result<void> Transaction::rollback() {
  if (db_ == nullptr) return {};
  Database* db = std::exchange(db_, nullptr);
  if (sqlite3_get_autocommit(db->handle()) != 0) return {};  // SQLite already ended it
  return db->exec("ROLLBACK");
}

}  // namespace support::sqlite
