#pragma once
// The row error a stored JSON column turns into when it cannot be read: the
// database layer's column-conversion failure, carrying the reading error.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace store {

struct ColumnConversionError {
  std::size_t index = 0;
  // The storage class of the column as the database layer names it.
  std::string_view column_type = "Text";
  support::json::JsonReadError error;

  // "Conversion error from type Text at index: 0, " and the reading error.
  [[nodiscard]] std::string display() const;
  friend bool operator==(const ColumnConversionError&, const ColumnConversionError&) = default;
};

}  // namespace store
