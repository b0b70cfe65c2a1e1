#pragma once
// Shared pieces of the store-backed command bodies: the pooled connection,
// transactions that roll back unless committed, and the clock.

#include <utility>

#include "kestrin/conversation/commands/conversation_commands.hpp"
#include "store/db/access.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

namespace kestrin::store_command {

using store::StoreError;
using store::StoreResult;
namespace db = store::db;

inline const support::Clock& clock() { return support::system_clock(); }
inline support::UtcTime now() { return support::now_utc(clock()); }

// "BEGIN DEFERRED" on the connection; rolled back when dropped uncommitted.
inline StoreResult<support::sqlite::Transaction> begin(db::Database& conn) {
  return store::from_sqlite(support::sqlite::Transaction::begin(conn, support::sqlite::Transaction::Mode::Deferred));
}

inline StoreResult<void> commit(support::sqlite::Transaction& tx) { return store::from_sqlite(tx.commit()); }

// Runs `body(conn)` on a connection of the pool; the connection goes back
// when the body returns.
template <class Body>
auto with_connection(const store::DatabasePool& pool, Body&& body) -> decltype(body(std::declval<db::Database&>())) {
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return body(conn->db());
}

}  // namespace kestrin::store_command
