#pragma once
// Shared pieces of the store-backed command bodies: the clock. Writes that
// span repositories go through a `store::UnitOfWork`. Every body takes its connection with
// `pool.get_connection()` and reports a failure to get one with its own
// lead-in, as it does every other store failure.

#include <utility>

#include "kestrin/conversation/commands/conversation_commands.hpp"
#include "store/db/access.hpp"
#include "store/db/unit_of_work.hpp"
#include "support/time.hpp"

namespace kestrin::store_command {

using store::StoreError;
using store::StoreResult;
namespace db = store::db;

inline const support::Clock& clock() {
  return support::system_clock();
}
inline support::UtcTime now() {
  return support::now_utc(clock());
}

}  // namespace kestrin::store_command
