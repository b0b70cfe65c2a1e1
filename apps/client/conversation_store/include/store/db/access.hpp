// The store's side of the SQLite access layer: typed column reads by name or
// position with the store's conversion-error texts, parameter binding with a
// count check, and all-or-nothing row collection.
//
// Every failure here is an error of the SQLite access layer and reaches the
// caller as StoreError `Database`:
//   wrong storage class   "Invalid column type {Text} at index: {i}, name: {n}"
//   unknown column name   "Invalid column name: {n}"
//   unconvertible value   "Conversion error from type {Text} at index: {i}, {message}"
//   integer out of range  "Integer {v} out of range at index {i}"
//   parameter count       "Wrong number of parameters passed to query. Got {g}, needed {n}"
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/error.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store::db {

using support::sqlite::Database;
using support::sqlite::Statement;
using support::sqlite::StorageClass;
using SqlError = support::sqlite::Error;

// --- error texts -----------------------------------------------------------------

SqlError invalid_column_name(std::string_view name);
SqlError conversion_error(int index, StorageClass type, std::string_view message);
SqlError integer_out_of_range(int index, std::int64_t value);
SqlError wrong_parameter_count(int got, int needed);

// --- column reads ------------------------------------------------------------------

// Index of the result column named `name` (exact match), or "Invalid column name".
StoreResult<int> column_index(const Statement& row, std::string_view name);

// Positional reads. A value of another storage class fails; `f64` accepts an
// INTEGER and converts it.
StoreResult<std::string> text_at(const Statement& row, int index);
StoreResult<std::optional<std::string>> optional_text_at(const Statement& row, int index);
StoreResult<std::int64_t> i64_at(const Statement& row, int index);
StoreResult<std::int32_t> i32_at(const Statement& row, int index);
StoreResult<double> f64_at(const Statement& row, int index);
// TEXT holding a UUID; text that is none fails with a conversion error.
StoreResult<support::Uuid> uuid_at(const Statement& row, int index);
StoreResult<std::optional<support::Uuid>> optional_uuid_at(const Statement& row, int index);
// TEXT holding an RFC 3339 date-time, converted to UTC.
StoreResult<support::UtcTime> time_at(const Statement& row, int index);

// The same by column name.
StoreResult<std::string> get_text(const Statement& row, std::string_view name);
StoreResult<std::optional<std::string>> get_optional_text(const Statement& row, std::string_view name);
StoreResult<std::int64_t> get_i64(const Statement& row, std::string_view name);
StoreResult<std::int32_t> get_i32(const Statement& row, std::string_view name);
StoreResult<double> get_f64(const Statement& row, std::string_view name);
StoreResult<support::Uuid> get_uuid(const Statement& row, std::string_view name);
StoreResult<std::optional<support::Uuid>> get_optional_uuid(const Statement& row, std::string_view name);
StoreResult<support::UtcTime> get_time(const Statement& row, std::string_view name);

// --- parameters --------------------------------------------------------------------

// One bound value: NULL, an integer, a real or a text.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

inline SqlValue sql_text(std::string_view s) { return SqlValue(std::string(s)); }
inline SqlValue sql_int(std::int64_t i) { return SqlValue(i); }
inline SqlValue sql_uuid(const support::Uuid& id) { return SqlValue(id.to_string()); }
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

StoreResult<Statement> prepare(Database& conn, std::string_view sql);

// Prepares, binds and runs a statement to its end; answers the number of
// rows it changed.
StoreResult<std::int64_t> execute(Database& conn, std::string_view sql, std::span<const SqlValue> params);
inline StoreResult<std::int64_t> execute(Database& conn, std::string_view sql,
                                         std::initializer_list<SqlValue> params) {
  return execute(conn, sql, std::span<const SqlValue>(params.begin(), params.size()));
}

// Steps `rows` once and maps the row with `map`: the next record, or nullopt
// at the end.
template <class Map>
auto next_row(Statement& rows, Map&& map)
    -> StoreResult<std::optional<typename std::invoke_result_t<Map&, const Statement&>::value_type>> {
  using T = typename std::invoke_result_t<Map&, const Statement&>::value_type;
  auto more = rows.step();
  if (!more) return std::unexpected(StoreError::database(std::move(more.error())));
  if (!*more) return std::optional<T>{};
  auto rec = map(static_cast<const Statement&>(rows));
  if (!rec) return std::unexpected(std::move(rec.error()));
  return std::optional<T>{std::move(*rec)};
}

// Maps every remaining row; the first row that fails ends the listing with its
// error and no partial list is returned.
template <class Map>
auto collect_rows(Statement& rows, Map&& map)
    -> StoreResult<std::vector<typename std::invoke_result_t<Map&, const Statement&>::value_type>> {
  using T = typename std::invoke_result_t<Map&, const Statement&>::value_type;
  std::vector<T> out;
  for (;;) {
    auto rec = next_row(rows, map);
    if (!rec) return std::unexpected(std::move(rec.error()));
    if (!*rec) return out;
    out.push_back(std::move(**rec));
  }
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
