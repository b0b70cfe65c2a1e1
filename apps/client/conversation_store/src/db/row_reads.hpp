// Column reads the repositories of this folder share beyond the access
// layer's: optional numbers, optional blobs, and binding a list of values
// that holds a blob.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/db/access.hpp"
#include "store/error.hpp"

// Evaluates `expr` (a StoreResult); on failure returns its error from the
// enclosing function, else moves the value into `target`.
#define KESTRIN_TRY_ASSIGN(target, expr)                    \
  do {                                                      \
    auto try_value_ = (expr);                               \
    if (!try_value_) return std::unexpected(std::move(try_value_.error())); \
    target = std::move(*try_value_);                        \
  } while (false)

namespace store::db {

StoreResult<std::optional<std::int64_t>> optional_i64_at(const Statement& row, int index);
StoreResult<std::optional<std::int32_t>> optional_i32_at(const Statement& row, int index);
StoreResult<std::optional<double>> optional_f64_at(const Statement& row, int index);
// NULL gives none, a BLOB its bytes; any other storage class fails.
StoreResult<std::optional<std::vector<std::uint8_t>>> optional_blob_at(const Statement& row, int index);
StoreResult<std::optional<support::UtcTime>> optional_time_at(const Statement& row, int index);

StoreResult<std::optional<std::int64_t>> get_optional_i64(const Statement& row, std::string_view name);
StoreResult<std::optional<std::int32_t>> get_optional_i32(const Statement& row, std::string_view name);
StoreResult<std::optional<double>> get_optional_f64(const Statement& row, std::string_view name);
StoreResult<std::optional<std::vector<std::uint8_t>>> get_optional_blob(const Statement& row, std::string_view name);
StoreResult<std::optional<support::UtcTime>> get_optional_time(const Statement& row, std::string_view name);

// A text column read first and parsed later, so that a row's storage
// classes are all checked before any of its texts is parsed; the index
// places a parse failure.
struct ColumnText {
  int index = 0;
  std::string text;
};
StoreResult<ColumnText> get_column_text(const Statement& row, std::string_view name);
StoreResult<std::optional<ColumnText>> get_optional_column_text(const Statement& row, std::string_view name);
StoreResult<support::Uuid> parse_uuid(const ColumnText& column);
StoreResult<std::optional<support::Uuid>> parse_optional_uuid(const std::optional<ColumnText>& column);
StoreResult<support::UtcTime> parse_time(const ColumnText& column);
StoreResult<std::optional<support::UtcTime>> parse_optional_time(const std::optional<ColumnText>& column);

// A bound value that may also be a blob.
using BlobOrValue = std::variant<SqlValue, std::span<const std::uint8_t>>;
// Binds ?1..?N like `bind_all`, blobs included.
StoreResult<void> bind_values(Statement& stmt, std::span<const BlobOrValue> params);

SqlValue sql_optional_time(const std::optional<support::UtcTime>& t);
SqlValue sql_optional_i32(const std::optional<std::int32_t>& v);
SqlValue sql_optional_f64(const std::optional<double>& v);

}  // namespace store::db
