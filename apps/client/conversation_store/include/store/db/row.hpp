// Reading result rows: typed column reads by position, and by name through a
// statement's column indexes, read once and kept for all of its rows; the
// deferred parsing of text columns; row stepping and collection.
//
// Every failure here is an error of the SQLite access layer and reaches the
// caller as StoreError `Database`:
//   wrong storage class   "Invalid column type {Text} at index: {i}, name: {n}"
//   unknown column name   "Invalid column name: {n}"
//   unconvertible value   "Conversion error from type {Text} at index: {i}, {message}"
//   integer out of range  "Integer {v} out of range at index {i}"
//   single row missing    "Query returned no rows"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

// A query that must answer one row and answered none fails with this error,
// which callers that treat "absent" as a normal answer can recognise.
SqlError query_returned_no_rows();
// True for a `Database` error carrying the no-rows error.
bool is_query_returned_no_rows(const StoreError& error) noexcept;

// --- reads by position ---------------------------------------------------------------

// A value of another storage class fails; `f64` accepts an INTEGER and
// converts it; an optional read gives none for NULL.
StoreResult<std::string> text_at(const Statement& row, int index);
StoreResult<std::optional<std::string>> optional_text_at(const Statement& row, int index);
StoreResult<std::int64_t> i64_at(const Statement& row, int index);
StoreResult<std::optional<std::int64_t>> optional_i64_at(const Statement& row, int index);
StoreResult<std::int32_t> i32_at(const Statement& row, int index);
StoreResult<std::optional<std::int32_t>> optional_i32_at(const Statement& row, int index);
StoreResult<double> f64_at(const Statement& row, int index);
StoreResult<std::optional<double>> optional_f64_at(const Statement& row, int index);
// A BLOB's bytes.
StoreResult<std::optional<std::vector<std::uint8_t>>> optional_blob_at(const Statement& row, int index);
// TEXT holding a UUID; text that is none fails with a conversion error.
StoreResult<support::Uuid> uuid_at(const Statement& row, int index);
StoreResult<std::optional<support::Uuid>> optional_uuid_at(const Statement& row, int index);
// TEXT holding an RFC 3339 date-time, converted to UTC.
StoreResult<support::UtcTime> time_at(const Statement& row, int index);
StoreResult<std::optional<support::UtcTime>> optional_time_at(const Statement& row, int index);

// --- reads by name -------------------------------------------------------------------

// The result column names of one statement, read once.
class ColumnIndexes {
 public:
  explicit ColumnIndexes(const Statement& stmt);
  // Index of the first result column named `name` (exact match), or
  // "Invalid column name".
  StoreResult<int> find(std::string_view name) const;

 private:
  std::vector<std::string> names_;
};

// A text column read first and parsed later, so that a row's storage
// classes are all checked before any of its texts is parsed; the index
// places a parse failure.
struct ColumnText {
  int index = 0;
  std::string text;
};
StoreResult<support::Uuid> parse_uuid(const ColumnText& column);
StoreResult<std::optional<support::Uuid>> parse_optional_uuid(const std::optional<ColumnText>& column);
StoreResult<support::UtcTime> parse_time(const ColumnText& column);
StoreResult<std::optional<support::UtcTime>> parse_optional_time(const std::optional<ColumnText>& column);

// The current row of a statement, read by column name: the reads by position
// above, at the index the statement's column indexes give for the name.
class Row {
 public:
  Row(const Statement& stmt, const ColumnIndexes& columns) noexcept : stmt_(&stmt), columns_(&columns) {}

  const Statement& statement() const noexcept { return *stmt_; }
  StoreResult<int> index(std::string_view name) const { return columns_->find(name); }

  StoreResult<std::string> text(std::string_view name) const;
  StoreResult<std::optional<std::string>> optional_text(std::string_view name) const;
  StoreResult<std::int64_t> i64(std::string_view name) const;
  StoreResult<std::optional<std::int64_t>> optional_i64(std::string_view name) const;
  StoreResult<std::int32_t> i32(std::string_view name) const;
  StoreResult<std::optional<std::int32_t>> optional_i32(std::string_view name) const;
  StoreResult<double> f64(std::string_view name) const;
  StoreResult<std::optional<double>> optional_f64(std::string_view name) const;
  StoreResult<std::optional<std::vector<std::uint8_t>>> optional_blob(std::string_view name) const;
  StoreResult<support::Uuid> uuid(std::string_view name) const;
  StoreResult<std::optional<support::Uuid>> optional_uuid(std::string_view name) const;
  StoreResult<support::UtcTime> time(std::string_view name) const;
  StoreResult<std::optional<support::UtcTime>> optional_time(std::string_view name) const;
  StoreResult<ColumnText> column_text(std::string_view name) const;
  StoreResult<std::optional<ColumnText>> optional_column_text(std::string_view name) const;

 private:
  const Statement* stmt_;
  const ColumnIndexes* columns_;
};

// --- stepping ------------------------------------------------------------------------

namespace detail {

// A row mapper reads either a Row (by name) or the Statement (by position).
template <class Map>
constexpr bool reads_by_name = std::is_invocable_v<Map&, const Row&>;

template <class Map>
using mapped_t = typename std::conditional_t<reads_by_name<Map>, std::invoke_result<Map&, const Row&>,
                                             std::invoke_result<Map&, const Statement&>>::type::value_type;

// Steps once and maps the row; the column indexes are read at the first row
// a by-name mapper sees and kept in `columns` for the following ones.
template <class Map>
StoreResult<std::optional<mapped_t<Map>>> step_and_map(Statement& rows, std::optional<ColumnIndexes>& columns,
                                                       Map& map) {
  using T = mapped_t<Map>;
  auto more = rows.step();
  if (!more) return std::unexpected(StoreError::database(std::move(more.error())));
  if (!*more) return std::optional<T>{};
  const Statement& row = rows;
  auto rec = [&] {
    if constexpr (reads_by_name<Map>) {
      if (!columns) columns.emplace(row);
      return map(Row(row, *columns));
    } else {
      return map(row);
    }
  }();
  if (!rec) return std::unexpected(std::move(rec.error()));
  return std::optional<T>{std::move(*rec)};
}

}  // namespace detail

// Steps `rows` once and maps the row with `map`: the next record, or nullopt
// at the end.
template <class Map>
auto next_row(Statement& rows, Map&& map) -> StoreResult<std::optional<detail::mapped_t<Map>>> {
  std::optional<ColumnIndexes> columns;
  return detail::step_and_map(rows, columns, map);
}

// Maps every remaining row; the first row that fails ends the listing with its
// error and no partial list is returned.
template <class Map>
auto collect_rows(Statement& rows, Map&& map) -> StoreResult<std::vector<detail::mapped_t<Map>>> {
  std::optional<ColumnIndexes> columns;
  std::vector<detail::mapped_t<Map>> out;
  for (;;) {
    auto rec = detail::step_and_map(rows, columns, map);
    if (!rec) return std::unexpected(std::move(rec.error()));
    if (!*rec) return out;
    out.push_back(std::move(**rec));
  }
}

}  // namespace store::db
