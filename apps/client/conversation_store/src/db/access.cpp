#include "store/db/access.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <type_traits>

namespace store::db {

namespace {

StoreError db_error(SqlError e) {
  return StoreError::database(std::move(e));
}

}  // namespace

SqlError wrong_parameter_count(int got, int needed) {
  return SqlError{SQLITE_RANGE,
                  fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", got, needed)};
}

SqlValue sql_time(support::UtcTime t) {
  return SqlValue(support::format_rfc3339(t));
}

namespace {

// The count check of bind_all and bind_values.
StoreResult<void> check_parameter_count(const Statement& stmt, std::size_t count) {
  const int needed = sqlite3_bind_parameter_count(stmt.handle());
  const int got = static_cast<int>(count);
  if (got != needed) return std::unexpected(db_error(wrong_parameter_count(got, needed)));
  return {};
}

support::sqlite::Result<void> bind_value(Statement& stmt, int index, const SqlValue& value) {
  return std::visit(
      [&](const auto& v) -> support::sqlite::Result<void> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) return stmt.bind_null(index);
        else if constexpr (std::is_same_v<V, std::int64_t>) return stmt.bind_int64(index, v);
        else if constexpr (std::is_same_v<V, double>) return stmt.bind_double(index, v);
        else return stmt.bind_text(index, v);
      },
      value);
}

support::sqlite::Result<void> bind_value(Statement& stmt, int index, const BlobOrValue& value) {
  if (const auto* blob = std::get_if<std::span<const std::uint8_t>>(&value)) {
    // An empty span may carry no address, which SQLite would bind as NULL;
    // an empty blob stays an empty blob.
    static constexpr std::uint8_t kNoBytes = 0;
    const std::span<const std::uint8_t> bytes = blob->empty() ? std::span<const std::uint8_t>(&kNoBytes, 0) : *blob;
    return stmt.bind_blob(index, std::as_bytes(bytes));
  }
  return bind_value(stmt, index, std::get<SqlValue>(value));
}

template <class Value>
StoreResult<void> bind_each(Statement& stmt, std::span<const Value> params) {
  if (auto counted = check_parameter_count(stmt, params.size()); !counted) return counted;
  for (std::size_t i = 0; i < params.size(); ++i) {
    auto r = bind_value(stmt, static_cast<int>(i) + 1, params[i]);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
  }
  return {};
}

}  // namespace

StoreResult<void> bind_all(Statement& stmt, std::span<const SqlValue> params) {
  return bind_each(stmt, params);
}

StoreResult<void> bind_values(Statement& stmt, std::span<const BlobOrValue> params) {
  return bind_each(stmt, params);
}

SqlValue sql_optional_time(const std::optional<support::UtcTime>& t) {
  return t ? sql_time(*t) : SqlValue(nullptr);
}
SqlValue sql_optional_i32(const std::optional<std::int32_t>& v) {
  return v ? SqlValue(std::int64_t{*v}) : SqlValue(nullptr);
}
SqlValue sql_optional_f64(const std::optional<double>& v) {
  return v ? SqlValue(*v) : SqlValue(nullptr);
}

StoreResult<Statement> prepare(Database& conn, std::string_view sql) {
  return from_sqlite(conn.prepare(sql));
}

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

std::string now_text(const support::Clock& clock) {
  return support::format_rfc3339(support::now_utc(clock));
}

}  // namespace store::db

#include "support/log.hpp"

namespace store::db {
void log_fallback(std::string_view what, std::string_view reason) {
  support::log::write(support::log::Stream::err, "[store]",
                      fmt::format("{} could not be read and was replaced by its default: {}", what, reason));
}
}  // namespace store::db
