#include "store/db/unit_of_work.hpp"

namespace store {

StoreResult<UnitOfWork> UnitOfWork::begin(db::Database& conn, Lock lock) {
  using Mode = support::sqlite::Transaction::Mode;
  auto tx = from_sqlite(
      support::sqlite::Transaction::begin(conn, lock == Lock::Immediate ? Mode::Immediate : Mode::Deferred));
  if (!tx) return std::unexpected(std::move(tx.error()));
  return UnitOfWork(conn, std::move(*tx));
}

StoreResult<void> UnitOfWork::commit() {
  return from_sqlite(tx_.commit());
}

}  // namespace store
