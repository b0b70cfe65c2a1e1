#include "tessel/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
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

// A file system layer for SQLite that passes everything to the default one
// and counts the flushes of write-ahead logs to the disk.
class LogSyncCounter {
 public:
  LogSyncCounter() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "log-sync-counter";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~LogSyncCounter() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }
  int log_syncs() const { return log_syncs_.load(); }

 private:
  struct File {
    sqlite3_file file;  // first, as SQLite sees it
    sqlite3_file* real;
    LogSyncCounter* owner;
    bool log;
  };
  static File& of(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return of(f).real; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = static_cast<LogSyncCounter*>(vfs->pAppData);
    File& file = of(f);
    file.real = reinterpret_cast<sqlite3_file*>(&file + 1);
    file.owner = self;
    file.log = (flags & SQLITE_OPEN_WAL) != 0;
    file.file.pMethods = nullptr;
    const int rc = self->base_->xOpen(self->base_, name, file.real, flags, out_flags);
    if (file.real->pMethods != nullptr) file.file.pMethods = &kMethods;
    return rc;
  }
  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
    return real(f)->pMethods->xRead(real(f), buf, n, at);
  }
  static int write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
    return real(f)->pMethods->xWrite(real(f), buf, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
  static int sync(sqlite3_file* f, int flags) {
    if (of(f).log) ++of(f).owner->log_syncs_;
    return real(f)->pMethods->xSync(real(f), flags);
  }
  static int size(sqlite3_file* f, sqlite3_int64* out) { return real(f)->pMethods->xFileSize(real(f), out); }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
  static int check_lock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
  static int sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }

  // Version 2: shared memory for the log's index; no memory-mapped reads,
  // so every page goes through read() above.
  static constexpr sqlite3_io_methods kMethods{
      2,        &close,  &read,   &write,   &truncate, &sync,        &size,      &lock,   &unlock, &check_lock,
      &control, &sector, &device, &shm_map, &shm_lock, &shm_barrier, &shm_unmap, nullptr, nullptr};
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<int> log_syncs_{0};
};

// Queries keep connections to the engine's databases open, so a writer's
// close does not fold the log back into the file: a commit must have put the
// log on the disk by the time it returns, or a power loss takes rows whose
// adding was acknowledged.
TEST_F(KeptConnectionsTest, ACommitIsOnTheDiskWhenItReturnsWhileQueriesKeepConnectionsOpen) {
  LogSyncCounter counter;
  make_file(1);
  const KeptConnections kept(path_);
  auto reader = kept.take({}).value();
  ASSERT_EQ(rows(*reader), 1);
  auto writer = open_database_connection(path_, {}).value();
  for (int i = 0; i < 3; ++i) {
    const int before = counter.log_syncs();
    ASSERT_TRUE(writer.exec("BEGIN; INSERT INTO t VALUES (2); INSERT INTO t VALUES (3); COMMIT;"));
    EXPECT_GT(counter.log_syncs(), before) << "commit " << i;
  }
  EXPECT_EQ(rows(*reader), 7);
}

}  // namespace
