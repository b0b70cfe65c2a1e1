// A unit of work: writes of several repositories on one connection that land
// together or not at all. It opens a transaction on the connection, the
// repositories' calls take `db()`, and `commit` makes the writes one; a unit
// dropped without `commit` rolls them back, so an early return on a failure
// leaves the store as it was.
#pragma once

#include "store/db/access.hpp"
#include "store/error.hpp"
#include "support/sqlite.hpp"

namespace store {

class UnitOfWork {
 public:
  // When the write lock is taken: at the first write (`Deferred`), or at the
  // start (`Immediate`), so that what the unit reads cannot change before it
  // writes.
  enum class Lock { Deferred, Immediate };

  static StoreResult<UnitOfWork> begin(db::Database& conn, Lock lock);

  UnitOfWork(UnitOfWork&&) noexcept = default;
  UnitOfWork(const UnitOfWork&) = delete;
  UnitOfWork& operator=(const UnitOfWork&) = delete;
  UnitOfWork& operator=(UnitOfWork&&) = delete;
  ~UnitOfWork() = default;

  db::Database& db() const noexcept { return *conn_; }
  StoreResult<void> commit();

 private:
  UnitOfWork(db::Database& conn, support::sqlite::Transaction tx) : conn_(&conn), tx_(std::move(tx)) {}
  db::Database* conn_;
  support::sqlite::Transaction tx_;
};

}  // namespace store
