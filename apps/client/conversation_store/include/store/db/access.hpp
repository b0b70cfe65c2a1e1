// The store's side of the SQLite access layer: parameter binding with a
// count check, statements run to their end, and the row reads of
// store/db/row.hpp.
//
// Every failure here is an error of the SQLite access layer and reaches the
// caller as StoreError `Database`; a wrong parameter count reads
// "Wrong number of parameters passed to query. Got {g}, needed {n}".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/db/row.hpp"
#include "store/error.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store::db {

SqlError wrong_parameter_count(int got, int needed);

// --- parameters --------------------------------------------------------------------

// One bound value: NULL, an integer, a real or a text.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

inline SqlValue sql_text(std::string_view s) {
  return SqlValue(std::string(s));
}
inline SqlValue sql_int(std::int64_t i) {
  return SqlValue(i);
}
inline SqlValue sql_uuid(const support::Uuid& id) {
  return SqlValue(id.to_string());
}
inline SqlValue sql_optional_uuid(const std::optional<support::Uuid>& id) {
  return id ? sql_uuid(*id) : SqlValue(nullptr);
}
inline SqlValue sql_optional_text(const std::optional<std::string>& s) {
  return s ? SqlValue(*s) : SqlValue(nullptr);
}
// The store's time text ("+00:00" form).
SqlValue sql_time(support::UtcTime t);

// Binds ?1..?N in order; a count other than the statement's parameter count
// fails before anything is bound.
StoreResult<void> bind_all(Statement& stmt, std::span<const SqlValue> params);
inline StoreResult<void> bind_all(Statement& stmt, std::initializer_list<SqlValue> params) {
  return bind_all(stmt, std::span<const SqlValue>(params.begin(), params.size()));
}

// A bound value that may also be a blob.
using BlobOrValue = std::variant<SqlValue, std::span<const std::uint8_t>>;
// Binds ?1..?N like `bind_all`, blobs included.
StoreResult<void> bind_values(Statement& stmt, std::span<const BlobOrValue> params);

SqlValue sql_optional_time(const std::optional<support::UtcTime>& t);
SqlValue sql_optional_i32(const std::optional<std::int32_t>& v);
SqlValue sql_optional_f64(const std::optional<double>& v);

StoreResult<Statement> prepare(Database& conn, std::string_view sql);

// Prepares, binds and runs a statement to its end; answers the number of
// rows it changed.
StoreResult<std::int64_t> execute(Database& conn, std::string_view sql, std::span<const SqlValue> params);
inline StoreResult<std::int64_t> execute(Database& conn, std::string_view sql, std::initializer_list<SqlValue> params) {
  return execute(conn, sql, std::span<const SqlValue>(params.begin(), params.size()));
}

// True while a transaction is open on the connection (not in autocommit mode).
bool in_transaction(const Database& conn) noexcept;

// The store's time text for now, from `clock`.
std::string now_text(const support::Clock& clock);

}  // namespace store::db

namespace store::db {
// A stored document that could not be read was replaced by its default. The
// loss is logged so that it does not go unnoticed.
void log_fallback(std::string_view what, std::string_view reason);
}  // namespace store::db
