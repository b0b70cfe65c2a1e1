#pragma once
// Shared pieces of the store-backed command bodies: transactions that roll
// back unless committed, and the clock. Every body takes its connection with
// `pool.get_connection()` and reports a failure to get one with its own
// lead-in, as it does every other store failure.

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

}  // namespace kestrin::store_command
