#include "store/db/row.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

namespace store::db {

namespace {

StoreError db_error(SqlError e) {
  return StoreError::database(std::move(e));
}

// The value of column `index`, or none where it is NULL.
template <class Read>
auto optional_at(const Statement& row, int index, Read read)
    -> StoreResult<std::optional<typename decltype(read(row, index))::value_type>> {
  using T = typename decltype(read(row, index))::value_type;
  if (row.column_type(index) == StorageClass::Null) return std::optional<T>{};
  auto v = read(row, index);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>{std::move(*v)};
}

StoreResult<support::Uuid> uuid_from_text(int index, std::string_view text) {
  auto id = support::Uuid::parse(text);
  if (!id) return std::unexpected(db_error(conversion_error(index, StorageClass::Text, id.error().message())));
  return *id;
}

StoreResult<support::UtcTime> time_from_text(int index, std::string_view text) {
  auto t = support::parse_rfc3339(text);
  if (!t) return std::unexpected(db_error(conversion_error(index, StorageClass::Text, support::message(t.error()))));
  return *t;
}

StoreResult<std::vector<std::uint8_t>> blob_at(const Statement& row, int index) {
  auto b = from_sqlite(row.column_blob(index));
  if (!b) return std::unexpected(std::move(b.error()));
  return std::vector<std::uint8_t>(b->begin(), b->end());
}

StoreResult<ColumnText> column_text_at(const Statement& row, int index) {
  auto t = text_at(row, index);
  if (!t) return std::unexpected(std::move(t.error()));
  return ColumnText{index, std::move(*t)};
}

StoreResult<std::optional<ColumnText>> optional_column_text_at(const Statement& row, int index) {
  return optional_at(row, index, column_text_at);
}

}  // namespace

// --- error texts -----------------------------------------------------------------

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

SqlError query_returned_no_rows() {
  return SqlError{SQLITE_DONE, "Query returned no rows"};
}

bool is_query_returned_no_rows(const StoreError& error) noexcept {
  const auto* db = std::get_if<store_errors::Database>(&error.storage());
  return db != nullptr && db->error.code == SQLITE_DONE && db->error.message == "Query returned no rows";
}

// --- reads by position ---------------------------------------------------------------

StoreResult<std::string> text_at(const Statement& row, int index) {
  return from_sqlite(row.column_text(index));
}
StoreResult<std::optional<std::string>> optional_text_at(const Statement& row, int index) {
  return optional_at(row, index, text_at);
}

StoreResult<std::int64_t> i64_at(const Statement& row, int index) {
  return from_sqlite(row.column_int64(index));
}
StoreResult<std::optional<std::int64_t>> optional_i64_at(const Statement& row, int index) {
  return optional_at(row, index, i64_at);
}

StoreResult<std::int32_t> i32_at(const Statement& row, int index) {
  auto v = i64_at(row, index);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(db_error(integer_out_of_range(index, *v)));
  }
  return static_cast<std::int32_t>(*v);
}
StoreResult<std::optional<std::int32_t>> optional_i32_at(const Statement& row, int index) {
  return optional_at(row, index, i32_at);
}

StoreResult<double> f64_at(const Statement& row, int index) {
  return from_sqlite(row.column_double(index));
}
StoreResult<std::optional<double>> optional_f64_at(const Statement& row, int index) {
  return optional_at(row, index, f64_at);
}

StoreResult<std::optional<std::vector<std::uint8_t>>> optional_blob_at(const Statement& row, int index) {
  return optional_at(row, index, blob_at);
}

StoreResult<support::Uuid> uuid_at(const Statement& row, int index) {
  auto t = text_at(row, index);
  if (!t) return std::unexpected(std::move(t.error()));
  return uuid_from_text(index, *t);
}
StoreResult<std::optional<support::Uuid>> optional_uuid_at(const Statement& row, int index) {
  return optional_at(row, index, uuid_at);
}

StoreResult<support::UtcTime> time_at(const Statement& row, int index) {
  auto t = text_at(row, index);
  if (!t) return std::unexpected(std::move(t.error()));
  return time_from_text(index, *t);
}
StoreResult<std::optional<support::UtcTime>> optional_time_at(const Statement& row, int index) {
  return optional_at(row, index, time_at);
}

// --- reads by name -------------------------------------------------------------------

ColumnIndexes::ColumnIndexes(const Statement& stmt) {
  const int n = stmt.column_count();
  names_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) names_.push_back(stmt.column_name(i));
}

StoreResult<int> ColumnIndexes::find(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  return std::unexpected(db_error(invalid_column_name(name)));
}

StoreResult<support::Uuid> parse_uuid(const ColumnText& column) {
  return uuid_from_text(column.index, column.text);
}

StoreResult<std::optional<support::Uuid>> parse_optional_uuid(const std::optional<ColumnText>& column) {
  if (!column) return std::optional<support::Uuid>{};
  auto id = parse_uuid(*column);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<support::Uuid>{*id};
}

StoreResult<support::UtcTime> parse_time(const ColumnText& column) {
  return time_from_text(column.index, column.text);
}

StoreResult<std::optional<support::UtcTime>> parse_optional_time(const std::optional<ColumnText>& column) {
  if (!column) return std::optional<support::UtcTime>{};
  auto t = parse_time(*column);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<support::UtcTime>{*t};
}

namespace {

// Reads column `name` of `row` with the positional read `read`.
template <class Read>
auto by_name(const Row& row, std::string_view name, Read read) -> decltype(read(row.statement(), 0)) {
  auto i = row.index(name);
  if (!i) return std::unexpected(std::move(i.error()));
  return read(row.statement(), *i);
}

}  // namespace

StoreResult<std::string> Row::text(std::string_view name) const {
  return by_name(*this, name, text_at);
}
StoreResult<std::optional<std::string>> Row::optional_text(std::string_view name) const {
  return by_name(*this, name, optional_text_at);
}
StoreResult<std::int64_t> Row::i64(std::string_view name) const {
  return by_name(*this, name, i64_at);
}
StoreResult<std::optional<std::int64_t>> Row::optional_i64(std::string_view name) const {
  return by_name(*this, name, optional_i64_at);
}
StoreResult<std::int32_t> Row::i32(std::string_view name) const {
  return by_name(*this, name, i32_at);
}
StoreResult<std::optional<std::int32_t>> Row::optional_i32(std::string_view name) const {
  return by_name(*this, name, optional_i32_at);
}
StoreResult<double> Row::f64(std::string_view name) const {
  return by_name(*this, name, f64_at);
}
StoreResult<std::optional<double>> Row::optional_f64(std::string_view name) const {
  return by_name(*this, name, optional_f64_at);
}
StoreResult<std::optional<std::vector<std::uint8_t>>> Row::optional_blob(std::string_view name) const {
  return by_name(*this, name, optional_blob_at);
}
StoreResult<support::Uuid> Row::uuid(std::string_view name) const {
  return by_name(*this, name, uuid_at);
}
StoreResult<std::optional<support::Uuid>> Row::optional_uuid(std::string_view name) const {
  return by_name(*this, name, optional_uuid_at);
}
StoreResult<support::UtcTime> Row::time(std::string_view name) const {
  return by_name(*this, name, time_at);
}
StoreResult<std::optional<support::UtcTime>> Row::optional_time(std::string_view name) const {
  return by_name(*this, name, optional_time_at);
}
StoreResult<ColumnText> Row::column_text(std::string_view name) const {
  return by_name(*this, name, column_text_at);
}
StoreResult<std::optional<ColumnText>> Row::optional_column_text(std::string_view name) const {
  return by_name(*this, name, optional_column_text_at);
}

}  // namespace store::db
