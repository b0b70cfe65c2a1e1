#include "tessel/database.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "test_support.hpp"

namespace {

using namespace tessel;

TEST(RetryPolicy, RetryableErrorsAreBusyLockedAndTransientIo) {
  struct Case {
    EngineError error;
    bool retryable;
  };
  const Case cases[] = {
      {errors::DatabaseError{5, "database is locked"}, true},
      {errors::DatabaseError{5, "Database Is Busy"}, true},
      {errors::DatabaseError{10, "disk I/O error"}, true},
      {errors::DatabaseError{0, "got SQLITE_BUSY"}, true},
      {errors::DatabaseError{0, "sqlite_locked here"}, true},
      {errors::DatabaseError{0, "connection timeout"}, true},
      {errors::DatabaseError{1, "no such table: chunks"}, false},
      {errors::DatabaseError{13, "database or disk is full"}, false},
      {errors::MemoryMappingError{0, "Disk I/O error on read"}, true},
      {errors::MemoryMappingError{5, "Input/output error"}, false},
      {errors::ValidationError{"database is locked"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_error(c.error), c.retryable) << c.error.display();
}

class KeptConnectionsTest : public tessel_test::TempDirTest {
 protected:
  // Leaves a table on the connection itself (temporary tables belong to
  // one connection), by which a later lease tells whether it got the same.
  static void mark(support::sqlite::Database& db) { ASSERT_TRUE(db.exec("CREATE TEMP TABLE marker(x)")); }
  static bool marked(support::sqlite::Database& db) {
    auto st = db.prepare("SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'");
    EXPECT_TRUE(st && st->step().value_or(false));
    return st && st->column_int64(0).value_or(0) == 1;
  }
  static std::int64_t rows(support::sqlite::Database& db) {
    auto st = db.prepare("SELECT count(*) FROM t");
    if (!st || !st->step().value_or(false)) return -1;
    return st->column_int64(0).value_or(-1);
  }
  void make_file(int row_count) {
    auto db = open_database_connection(path_, {}).value();
    ASSERT_TRUE(db.exec("CREATE TABLE t(x)"));
    for (int i = 0; i < row_count; ++i) ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  }
  void remove_file() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
  }
  std::filesystem::path path_ = dir_ / "kept.db";
};

TEST_F(KeptConnectionsTest, AConnectionIsHandedOutAgainOnlyWhenItIsSafeToReuse) {
  enum class Ending { Released, Discarded, InsideATransaction, FileReplaced };
  struct Case {
    const char* name;
    Ending ending;
    bool reused;
  };
  const Case cases[] = {
      {"released", Ending::Released, true},
      {"discarded after a failure", Ending::Discarded, false},
      {"handed back inside a transaction", Ending::InsideATransaction, false},
      {"its file replaced meanwhile", Ending::FileReplaced, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_file();
    make_file(1);
    const KeptConnections kept(path_);
    {
      auto lease = kept.take({}).value();
      mark(*lease);
      if (c.ending == Ending::Discarded) lease.discard();
      if (c.ending == Ending::InsideATransaction) {
        ASSERT_TRUE(lease->exec("BEGIN; SELECT count(*) FROM t"));
      }
    }
    if (c.ending == Ending::FileReplaced) {
      remove_file();
      make_file(3);
    }
    auto again = kept.take({}).value();
    EXPECT_EQ(marked(*again), c.reused);
    EXPECT_FALSE(again->in_transaction());
    // Whatever it got, it reads the file the path names now.
    EXPECT_EQ(rows(*again), c.ending == Ending::FileReplaced ? 3 : 1);
  }
}

TEST_F(KeptConnectionsTest, LeasesHeldAtOnceAreDifferentConnections) {
  make_file(1);
  const KeptConnections kept(path_);
  {
    auto first = kept.take({}).value();
    mark(*first);
  }
  auto first = kept.take({}).value();
  EXPECT_TRUE(marked(*first));
  auto second = kept.take({}).value();
  EXPECT_FALSE(marked(*second));
  // A write through one is seen by the other's next read.
  ASSERT_TRUE(second->exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(rows(*first), 2);
}

}  // namespace
