#include "row_reads.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "store/db/query_row.hpp"

namespace store::db {

SqlError query_returned_no_rows() { return SqlError{SQLITE_DONE, "Query returned no rows"}; }

bool is_query_returned_no_rows(const StoreError& error) noexcept {
  const auto* db = std::get_if<store_errors::Database>(&error.storage());
  return db != nullptr && db->error.code == SQLITE_DONE && db->error.message == "Query returned no rows";
}

namespace {

template <class F>
auto optional_at(const Statement& row, int index, F read)
    -> StoreResult<std::optional<typename decltype(read(row, index))::value_type>> {
  using T = typename decltype(read(row, index))::value_type;
  if (row.column_type(index) == StorageClass::Null) return std::optional<T>{};
  auto v = read(row, index);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>{std::move(*v)};
}

template <class F>
auto by_name(const Statement& row, std::string_view name, F read) -> decltype(read(row, 0)) {
  auto i = column_index(row, name);
  if (!i) return std::unexpected(std::move(i.error()));
  return read(row, *i);
}

StoreResult<std::vector<std::uint8_t>> blob_at(const Statement& row, int index) {
  auto b = from_sqlite(row.column_blob(index));
  if (!b) return std::unexpected(std::move(b.error()));
  return std::vector<std::uint8_t>(b->begin(), b->end());
}

}  // namespace

StoreResult<std::optional<std::int64_t>> optional_i64_at(const Statement& row, int index) {
  return optional_at(row, index, i64_at);
}
StoreResult<std::optional<std::int32_t>> optional_i32_at(const Statement& row, int index) {
  return optional_at(row, index, i32_at);
}
StoreResult<std::optional<double>> optional_f64_at(const Statement& row, int index) {
  return optional_at(row, index, f64_at);
}
StoreResult<std::optional<std::vector<std::uint8_t>>> optional_blob_at(const Statement& row, int index) {
  return optional_at(row, index, blob_at);
}
StoreResult<std::optional<support::UtcTime>> optional_time_at(const Statement& row, int index) {
  return optional_at(row, index, time_at);
}

StoreResult<std::optional<std::int64_t>> get_optional_i64(const Statement& row, std::string_view name) {
  return by_name(row, name, optional_i64_at);
}
StoreResult<std::optional<std::int32_t>> get_optional_i32(const Statement& row, std::string_view name) {
  return by_name(row, name, optional_i32_at);
}
StoreResult<std::optional<double>> get_optional_f64(const Statement& row, std::string_view name) {
  return by_name(row, name, optional_f64_at);
}
StoreResult<std::optional<std::vector<std::uint8_t>>> get_optional_blob(const Statement& row,
                                                                       std::string_view name) {
  return by_name(row, name, optional_blob_at);
}
StoreResult<std::optional<support::UtcTime>> get_optional_time(const Statement& row, std::string_view name) {
  return by_name(row, name, optional_time_at);
}

StoreResult<ColumnText> get_column_text(const Statement& row, std::string_view name) {
  auto i = column_index(row, name);
  if (!i) return std::unexpected(std::move(i.error()));
  auto t = text_at(row, *i);
  if (!t) return std::unexpected(std::move(t.error()));
  return ColumnText{*i, std::move(*t)};
}

StoreResult<std::optional<ColumnText>> get_optional_column_text(const Statement& row, std::string_view name) {
  auto i = column_index(row, name);
  if (!i) return std::unexpected(std::move(i.error()));
  auto t = optional_text_at(row, *i);
  if (!t) return std::unexpected(std::move(t.error()));
  if (!*t) return std::optional<ColumnText>{};
  return std::optional<ColumnText>{ColumnText{*i, std::move(**t)}};
}

StoreResult<support::Uuid> parse_uuid(const ColumnText& column) {
  auto id = support::Uuid::parse(column.text);
  if (!id) {
    return std::unexpected(
        StoreError::database(conversion_error(column.index, StorageClass::Text, id.error().message())));
  }
  return *id;
}

StoreResult<std::optional<support::Uuid>> parse_optional_uuid(const std::optional<ColumnText>& column) {
  if (!column) return std::optional<support::Uuid>{};
  auto id = parse_uuid(*column);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<support::Uuid>{*id};
}

StoreResult<support::UtcTime> parse_time(const ColumnText& column) {
  auto t = support::parse_rfc3339(column.text);
  if (!t) {
    return std::unexpected(
        StoreError::database(conversion_error(column.index, StorageClass::Text, support::message(t.error()))));
  }
  return *t;
}

StoreResult<std::optional<support::UtcTime>> parse_optional_time(const std::optional<ColumnText>& column) {
  if (!column) return std::optional<support::UtcTime>{};
  auto t = parse_time(*column);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<support::UtcTime>{*t};
}

StoreResult<void> bind_values(Statement& stmt, std::span<const BlobOrValue> params) {
  const int needed = sqlite3_bind_parameter_count(stmt.handle());
  const int got = static_cast<int>(params.size());
  if (got != needed) return std::unexpected(StoreError::database(wrong_parameter_count(got, needed)));
  for (int i = 0; i < got; ++i) {
    const auto& p = params[static_cast<std::size_t>(i)];
    if (const auto* blob = std::get_if<std::span<const std::uint8_t>>(&p)) {
      // An empty span may carry no address, which SQLite would bind as NULL;
      // an empty blob stays an empty blob.
      static constexpr std::uint8_t kNoBytes = 0;
      const std::span<const std::uint8_t> bytes = blob->empty() ? std::span<const std::uint8_t>(&kNoBytes, 0) : *blob;
      auto r = stmt.bind_blob(i + 1, std::as_bytes(bytes));
      if (!r) return std::unexpected(StoreError::database(std::move(r.error())));
      continue;
    }
    const auto& v = std::get<SqlValue>(p);
    support::sqlite::Result<void> r = std::visit(
        [&](const auto& x) -> support::sqlite::Result<void> {
          using V = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) return stmt.bind_null(i + 1);
          else if constexpr (std::is_same_v<V, std::int64_t>) return stmt.bind_int64(i + 1, x);
          else if constexpr (std::is_same_v<V, double>) return stmt.bind_double(i + 1, x);
          else return stmt.bind_text(i + 1, x);
        },
        v);
    if (!r) return std::unexpected(StoreError::database(std::move(r.error())));
  }
  return {};
}

SqlValue sql_optional_time(const std::optional<support::UtcTime>& t) { return t ? sql_time(*t) : SqlValue(nullptr); }
SqlValue sql_optional_i32(const std::optional<std::int32_t>& v) { return v ? SqlValue(std::int64_t{*v}) : SqlValue(nullptr); }
SqlValue sql_optional_f64(const std::optional<double>& v) { return v ? SqlValue(*v) : SqlValue(nullptr); }

}  // namespace store::db
