#include "store/db/access.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

namespace store::db {

namespace {

StoreError db_error(SqlError e) { return StoreError::database(std::move(e)); }

}  // namespace

SqlError invalid_column_name(std::string_view name) {
  return SqlError{SQLITE_RANGE, fmt::format("Invalid column name: {}", name)};
}

SqlError conversion_error(int index, StorageClass type, std::string_view message) {
  return SqlError{SQLITE_MISMATCH, fmt::format("Conversion error from type {} at index: {}, {}",
                                               support::sqlite::storage_class_name(type), index, message)};
}

SqlError integer_out_of_range(int index, std::int64_t value) {
  return SqlError{SQLITE_MISMATCH, fmt::format("Integer {} out of range at index {}", value, index)};
}

SqlError wrong_parameter_count(int got, int needed) {
  return SqlError{SQLITE_RANGE,
                  fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", got, needed)};
}

StoreResult<int> column_index(const Statement& row, std::string_view name) {
  const int n = row.column_count();
  for (int i = 0; i < n; ++i) {
    if (row.column_name(i) == name) return i;
  }
  return std::unexpected(db_error(invalid_column_name(name)));
}

StoreResult<std::string> text_at(const Statement& row, int index) { return from_sqlite(row.column_text(index)); }

StoreResult<std::optional<std::string>> optional_text_at(const Statement& row, int index) {
  if (row.column_type(index) == StorageClass::Null) return std::optional<std::string>{};
  auto t = text_at(row, index);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>{std::move(*t)};
}

StoreResult<std::int64_t> i64_at(const Statement& row, int index) { return from_sqlite(row.column_int64(index)); }

StoreResult<std::int32_t> i32_at(const Statement& row, int index) {
  auto v = i64_at(row, index);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(db_error(integer_out_of_range(index, *v)));
  }
  return static_cast<std::int32_t>(*v);
}

StoreResult<double> f64_at(const Statement& row, int index) { return from_sqlite(row.column_double(index)); }

StoreResult<support::Uuid> uuid_at(const Statement& row, int index) {
  auto t = text_at(row, index);
  if (!t) return std::unexpected(std::move(t.error()));
  auto id = support::Uuid::parse(*t);
  if (!id) return std::unexpected(db_error(conversion_error(index, StorageClass::Text, id.error().message())));
  return *id;
}

StoreResult<std::optional<support::Uuid>> optional_uuid_at(const Statement& row, int index) {
  if (row.column_type(index) == StorageClass::Null) return std::optional<support::Uuid>{};
  auto id = uuid_at(row, index);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<support::Uuid>{*id};
}

StoreResult<support::UtcTime> time_at(const Statement& row, int index) {
  auto t = text_at(row, index);
  if (!t) return std::unexpected(std::move(t.error()));
  auto parsed = support::parse_rfc3339(*t);
  if (!parsed) {
    return std::unexpected(db_error(conversion_error(index, StorageClass::Text, support::message(parsed.error()))));
  }
  return *parsed;
}

namespace {
template <class F>
auto by_name(const Statement& row, std::string_view name, F read) -> decltype(read(row, 0)) {
  auto i = column_index(row, name);
  if (!i) return std::unexpected(std::move(i.error()));
  return read(row, *i);
}
}  // namespace

StoreResult<std::string> get_text(const Statement& row, std::string_view name) { return by_name(row, name, text_at); }
StoreResult<std::optional<std::string>> get_optional_text(const Statement& row, std::string_view name) {
  return by_name(row, name, optional_text_at);
}
StoreResult<std::int64_t> get_i64(const Statement& row, std::string_view name) { return by_name(row, name, i64_at); }
StoreResult<std::int32_t> get_i32(const Statement& row, std::string_view name) { return by_name(row, name, i32_at); }
StoreResult<double> get_f64(const Statement& row, std::string_view name) { return by_name(row, name, f64_at); }
StoreResult<support::Uuid> get_uuid(const Statement& row, std::string_view name) {
  return by_name(row, name, uuid_at);
}
StoreResult<std::optional<support::Uuid>> get_optional_uuid(const Statement& row, std::string_view name) {
  return by_name(row, name, optional_uuid_at);
}
StoreResult<support::UtcTime> get_time(const Statement& row, std::string_view name) {
  return by_name(row, name, time_at);
}

SqlValue sql_time(support::UtcTime t) { return SqlValue(support::format_rfc3339(t)); }

StoreResult<void> bind_all(Statement& stmt, std::span<const SqlValue> params) {
  const int needed = sqlite3_bind_parameter_count(stmt.handle());
  const int got = static_cast<int>(params.size());
  if (got != needed) return std::unexpected(db_error(wrong_parameter_count(got, needed)));
  for (int i = 0; i < got; ++i) {
    const int index = i + 1;
    support::sqlite::Result<void> r = std::visit(
        [&](const auto& v) -> support::sqlite::Result<void> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) return stmt.bind_null(index);
          else if constexpr (std::is_same_v<V, std::int64_t>) return stmt.bind_int64(index, v);
          else if constexpr (std::is_same_v<V, double>) return stmt.bind_double(index, v);
          else return stmt.bind_text(index, v);
        },
        params[static_cast<std::size_t>(i)]);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
  }
  return {};
}

StoreResult<Statement> prepare(Database& conn, std::string_view sql) { return from_sqlite(conn.prepare(sql)); }

StoreResult<std::int64_t> execute(Database& conn, std::string_view sql, std::span<const SqlValue> params) {
  auto stmt = prepare(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = bind_all(*stmt, params); !b) return std::unexpected(std::move(b.error()));
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(db_error(std::move(more.error())));
    if (!*more) break;
  }
  return conn.changes();
}

bool in_transaction(const Database& conn) noexcept {
  return conn.handle() != nullptr && sqlite3_get_autocommit(conn.handle()) == 0;
}

std::string now_text(const support::Clock& clock) { return support::format_rfc3339(support::now_utc(clock)); }

}  // namespace store::db

#include "support/log.hpp"

namespace store::db {
void log_fallback(std::string_view what, std::string_view reason) {
  support::log::write(support::log::Stream::err, "[store]",
                      fmt::format("{} could not be read and was replaced by its default: {}", what, reason));
}
}  // namespace store::db
