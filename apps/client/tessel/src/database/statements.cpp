#include "database/statements.hpp"

#include "tessel/database.hpp"
#include "tessel/seams.hpp"

namespace tessel::db {

namespace sq = support::sqlite;

Result<sq::Statement> prepare(sq::Database& db, std::string_view sql) {
  return check(db.prepare(sql));
}

Result<bool> step(sq::Statement& stmt) {
  if (auto injected = seams::check_step(detail::current_operation())) {
    return std::unexpected(from_sqlite(*injected));
  }
  return check(stmt.step());
}

Result<void> exec(sq::Database& db, std::string_view sql) {
  if (auto injected = seams::check_step(detail::current_operation())) {
    return std::unexpected(from_sqlite(*injected));
  }
  return check(db.exec(sql));
}

Result<void> run(sq::Statement& stmt) {
  while (true) {
    auto row = step(stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

}  // namespace tessel::db
