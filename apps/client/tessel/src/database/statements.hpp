// Statement helpers of the engine: every step goes through the test seam and
// every SQLite failure becomes the engine's DatabaseError.
#pragma once

#include <string_view>
#include <type_traits>

#include "support/sqlite.hpp"
#include "tessel/error.hpp"

namespace tessel::db {

Result<support::sqlite::Statement> prepare(support::sqlite::Database& db, std::string_view sql);
// True when a row is available.
Result<bool> step(support::sqlite::Statement& stmt);
Result<void> exec(support::sqlite::Database& db, std::string_view sql);
// Runs a statement to its end, dropping rows.
Result<void> run(support::sqlite::Statement& stmt);

// Binding failures are SQLite failures like any other.
inline Result<void> check(const support::sqlite::Result<void>& r) {
  if (!r) return std::unexpected(from_sqlite(r.error()));
  return {};
}

template <typename T>
requires(!std::is_void_v<T>) Result<T> check(support::sqlite::Result<T>&& r) {
  if (!r) return std::unexpected(from_sqlite(r.error()));
  return std::move(*r);
}

}  // namespace tessel::db
