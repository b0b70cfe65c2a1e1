// The connection pool on a real database file: check-out limits and timeouts,
// stale transactions, connections that cannot be opened, reaping, and use
// from several threads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db_test_support.hpp"
#include "store/db/pool.hpp"

namespace {

using namespace store_test;
using namespace std::chrono_literals;
using store::DatabasePool;
using store::PooledConnection;
using store::PoolSettings;

PoolSettings short_settings() {
  PoolSettings s;
  s.connection_timeout = 2s;
  s.first_retry_delay = 20ms;
  return s;
}

class PoolTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "conversations.db"; }
  TempDir dir_;
};

// Marks a connection so that a test can tell it from others: temporary tables
// belong to the one connection that made them.
void mark(PooledConnection& c) {
  ASSERT_TRUE(c->exec("CREATE TEMP TABLE marker (x)").has_value());
}
bool is_marked(PooledConnection& c) {
  auto stmt = c->prepare("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'");
  return stmt && *stmt->step() && stmt->column_int64(0).value() == 1;
}

TEST_F(PoolTest, BuildPreparesTheSchemaAndLendsConnections) {
  auto pool = DatabasePool::build(file(), short_settings());
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  EXPECT_GE(pool->state().idle_connections, 1u);
  auto conn = pool->get_connection();
  ASSERT_TRUE(conn.has_value());
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'conversation_turns'");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_int64(0).value(), 1);
  auto fk = (*conn)->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk && *fk->step());
  EXPECT_EQ(fk->column_int64(0).value(), 1);
}

TEST_F(PoolTest, EleventhCheckoutTimesOut) {
  PoolSettings s = short_settings();
  s.connection_timeout = 1s;
  // All ten connections are opened before anyone checks out: ten set-ups of
  // the schema on a loaded machine can take longer than the short time limit
  // this test is about, which holds for the check-outs alone.
  s.min_idle = 10;
  // The file and its schema are made first, under the usual time limit: ten
  // connections making a new file at once queue on its first writes (the
  // journal mode among them, before any of them waits on a lock), and under
  // a sanitizer on a loaded machine the first of them could miss the short
  // limit, which the build also waits with.
  ASSERT_TRUE(DatabasePool::build(file(), PoolSettings{}).has_value());
  auto pool = DatabasePool::build(file(), s);
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pool->state().idle_connections < 10 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool->state().idle_connections, 10u);

  // Ten callers on ten threads each hold a connection until told to let go.
  std::barrier all_held(11);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> got{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < 10; ++i) {
    holders.emplace_back([&] {
      auto c = pool->get_connection();
      if (c) ++got;
      all_held.arrive_and_wait();
      released.wait();
    });
  }
  all_held.arrive_and_wait();
  const int held = got.load();
  const std::size_t connections = pool->state().connections;
  auto eleventh = std::async(std::launch::async, [&] { return pool->get_connection(); }).get();
  release.set_value();
  for (auto& t : holders) t.join();

  EXPECT_EQ(held, 10);
  EXPECT_EQ(connections, 10u);
  ASSERT_FALSE(eleventh.has_value());
  EXPECT_EQ(eleventh.error().kind(), store::StoreError::Kind::Pool);
  EXPECT_EQ(eleventh.error().display(), "Connection pool error: timed out waiting for connection");
  EXPECT_EQ(pool->state().connections, 10u);
  EXPECT_TRUE(pool->get_connection().has_value());
}

TEST_F(PoolTest, WaitingCheckoutGetsAReturnedConnection) {
  PoolSettings s = short_settings();
  s.max_size = 1;
  auto pool = DatabasePool::build(file(), s);
  ASSERT_TRUE(pool.has_value());
  auto held = pool->get_connection();
  ASSERT_TRUE(held.has_value());
  mark(*held);

  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    waiting.set_value();
    auto c = pool->get_connection();
    return c.has_value() && is_marked(*c);
  });
  waiting.get_future().wait();
  std::this_thread::sleep_for(50ms);  // let the waiter block
  { PooledConnection done = std::move(*held); }
  EXPECT_TRUE(waiter.get());
}

TEST_F(PoolTest, ConnectionReturnedInATransactionComesBackRolledBack) {
  PoolSettings s = short_settings();
  s.max_size = 1;
  auto pool = DatabasePool::build(file(), s);
  ASSERT_TRUE(pool.has_value());
  {
    auto c = pool->get_connection();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->exec("BEGIN; INSERT INTO local_settings (key, value) VALUES ('k', 'v')").has_value());
    ASSERT_TRUE(store::db::in_transaction(**c));
  }  // given back with the transaction open
  auto c = pool->get_connection();
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(store::db::in_transaction(**c));
  auto stmt = (*c)->prepare("SELECT COUNT(*) FROM local_settings");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_int64(0).value(), 0);
}

TEST_F(PoolTest, AConnectionGivenBackInATransactionHoldsNoLockWhileIdle) {
  auto pool = DatabasePool::build(file(), short_settings());
  ASSERT_TRUE(pool.has_value());
  {
    auto c = pool->get_connection();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->exec("BEGIN IMMEDIATE; INSERT INTO local_settings (key, value) VALUES ('k', 'v')").has_value());
  }  // given back with the write transaction open, and not checked out again
  auto other = support::sqlite::Database::open(file(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->set_busy_timeout(0).has_value());
  auto began = other->exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(began.has_value()) << began.error().message;
  auto stmt = other->prepare("SELECT COUNT(*) FROM local_settings");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_int64(0).value(), 0);
  EXPECT_TRUE(other->exec("COMMIT").has_value());
}

int deny_transactions(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_TRANSACTION ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(PoolTest, StaleTransactionThatCannotBeRolledBackIsNotHandedOut) {
  PoolSettings s = short_settings();
  s.max_size = 1;
  auto pool = DatabasePool::build(file(), s);
  ASSERT_TRUE(pool.has_value());
  CapturedStderr err;
  {
    auto c = pool->get_connection();
    ASSERT_TRUE(c.has_value());
    mark(*c);
    ASSERT_TRUE((*c)->exec("BEGIN; INSERT INTO local_settings (key, value) VALUES ('k', 'v')").has_value());
    // From now on this connection refuses ROLLBACK.
    sqlite3_set_authorizer((*c)->handle(), deny_transactions, nullptr);
  }
  auto c = pool->get_connection();
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_FALSE(is_marked(*c));
  EXPECT_FALSE(store::db::in_transaction(**c));
  EXPECT_TRUE((*c)->exec("BEGIN; ROLLBACK").has_value());
  auto stmt = (*c)->prepare("SELECT COUNT(*) FROM local_settings");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_int64(0).value(), 0);

  const auto lines = err.lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[DatabasePool] Warning: Failed to rollback stale transaction: not authorized");
}

// A file that cannot be opened for any reason but a lock is reported at
// once, named, and left as it is: waiting mends none of them. (The shipped
// limit of 30 s is used: a pool that waited would answer "timed out".)
TEST_F(PoolTest, FilesThatCannotBeOpenedAreReportedAtOnceWithTheirPath) {
  const auto folder_in_the_way = dir_.path() / "folder.db";
  std::filesystem::create_directory(folder_in_the_way);
  const auto missing_folder = dir_.path() / "missing" / "conversations.db";
  const auto garbage = dir_.path() / "garbage.db";
  const std::string junk(8192, 'j');
  {
    std::ofstream out(garbage, std::ios::binary);
    out << junk;
  }
  struct Case {
    std::filesystem::path file;
    std::string text;
  };
  const Case cases[] = {
      {garbage, "Connection pool error: the local store at " + garbage.string() +
                    " is damaged (file is not a database); it was kept as it is. Move it aside (with the files beside "
                    "it whose names add -wal and -shm) to start with an empty store, or put back a copy from a backup; "
                    "see the README, When a store is damaged"},
      {missing_folder, "Connection pool error: the local store at " + missing_folder.string() +
                           " cannot be opened: unable to open database file"},
      {folder_in_the_way, "Connection pool error: the local store at " + folder_in_the_way.string() +
                              " cannot be opened: unable to open database file"},
  };
  for (const auto& c : cases) {
    auto pool = DatabasePool::build(c.file, PoolSettings{});
    ASSERT_FALSE(pool.has_value()) << c.file;
    EXPECT_EQ(pool.error().display(), c.text);
  }
  // Kept byte for byte.
  std::ifstream in(garbage, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

TEST_F(PoolTest, CheckoutFailsWhileTheFileIsBrokenAndRecoversAfter) {
  ASSERT_TRUE(DatabasePool::build(file(), PoolSettings{}).has_value());
  PoolSettings s;
  s.idle_timeout = 1ms;
  s.reaping_interval = 10ms;
  s.min_idle = 0;  // nothing reopened behind the test's back
  auto pool = DatabasePool::build(file(), s);
  ASSERT_TRUE(pool.has_value());
  // Let the reaper close the first connection, then make the folder unusable.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool->state().connections > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool->state().connections, 0u);
  const auto moved = dir_.path() / "elsewhere.db";
  std::filesystem::rename(file(), moved);
  std::filesystem::create_directory(file());  // a folder where the file was

  auto failed = pool->get_connection();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "Connection pool error: the local store at " + file().string() +
                                          " cannot be opened: unable to open database file");
  // The next check-out tries again.
  std::filesystem::remove(file());
  std::filesystem::rename(moved, file());
  auto ok = pool->get_connection();
  EXPECT_TRUE(ok.has_value()) << ok.error().display();
}

// A lock held by another program is waited for, as long as the check-out
// time allows: held past a connection's own wait for it (5 s), so the pool's
// opening fails on it and is tried again.
TEST_F(PoolTest, ALockedFileIsWaitedFor) {
  namespace sq = support::sqlite;
  auto holder = sq::Database::open(file(), sq::open_flags::read_write | sq::open_flags::create);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->exec(
      "PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE held(x); BEGIN EXCLUSIVE; INSERT INTO held VALUES (1);"));
  std::thread release([&] {
    std::this_thread::sleep_for(7s);
    (void)holder->exec("COMMIT");
    *holder = sq::Database();
  });
  PoolSettings s;
  s.connection_timeout = 60s;
  s.first_retry_delay = 20ms;
  auto pool = DatabasePool::build(file(), s);
  release.join();
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  EXPECT_TRUE(pool->get_connection().has_value());
}

TEST_F(PoolTest, IdleConnectionsAreReapedAndReplaced) {
  PoolSettings s = short_settings();
  s.idle_timeout = 50ms;
  s.reaping_interval = 20ms;
  auto pool = DatabasePool::build(file(), s);
  ASSERT_TRUE(pool.has_value());
  {
    auto c = pool->get_connection();
    ASSERT_TRUE(c.has_value());
    mark(*c);
  }
  // Wait (bounded) until the marked connection has been replaced.
  bool replaced = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!replaced && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(30ms);
    auto c = pool->get_connection();
    ASSERT_TRUE(c.has_value());
    replaced = !is_marked(*c);
  }
  EXPECT_TRUE(replaced);
  // The reaper keeps replacing idle connections: one is back shortly after
  // each is closed.
  bool idle_again = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!idle_again && std::chrono::steady_clock::now() < until) {
    idle_again = pool->state().idle_connections >= 1;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(idle_again);
}

TEST_F(PoolTest, ConnectionsReachTheirLifetime) {
  PoolSettings s = short_settings();
  s.max_lifetime = 50ms;
  s.reaping_interval = 20ms;
  auto pool = DatabasePool::build(file(), s);
  ASSERT_TRUE(pool.has_value());
  {
    auto c = pool->get_connection();
    ASSERT_TRUE(c.has_value());
    mark(*c);
  }
  bool replaced = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!replaced && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(30ms);
    auto c = pool->get_connection();
    ASSERT_TRUE(c.has_value());
    replaced = !is_marked(*c);
  }
  EXPECT_TRUE(replaced);
}

TEST_F(PoolTest, ManyThreadsWriteThroughThePool) {
  auto pool = DatabasePool::build(file(), short_settings());
  ASSERT_TRUE(pool.has_value());
  constexpr int kThreads = 16;
  constexpr int kWrites = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        auto c = pool->get_connection();
        if (!c) {
          ++failures;
          continue;
        }
        auto r = store::db::execute(**c, "INSERT INTO local_settings (key, value) VALUES (?1, ?2)",
                                    {store::db::sql_text(fmt::format("k{}-{}", t, i)), store::db::sql_text("v")});
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool->state().connections, 10u);
  auto c = pool->get_connection();
  ASSERT_TRUE(c.has_value());
  auto stmt = (*c)->prepare("SELECT COUNT(*) FROM local_settings");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_int64(0).value(), kThreads * kWrites);
}

TEST_F(PoolTest, ConnectionOutlivingThePoolIsClosedOnReturn) {
  std::optional<PooledConnection> kept;
  {
    auto pool = DatabasePool::build(file(), short_settings());
    ASSERT_TRUE(pool.has_value());
    auto c = pool->get_connection();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->exec("BEGIN; INSERT INTO local_settings (key, value) VALUES ('k', 'v')").has_value());
    kept.emplace(std::move(*c));
  }
  ASSERT_TRUE((*kept)->exec("COMMIT").has_value());
  kept.reset();
  auto db = open_raw(file());
  auto stmt = db.prepare("SELECT value FROM local_settings WHERE key = 'k'");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_text(0).value(), "v");
}

// Full-text rows left behind by deleted turns of older files are swept once
// when the pool is built: a scan of the whole index, not a cost of every
// connection the pool opens later.
TEST_F(PoolTest, LeftoverFullTextIsSweptOnceWhenThePoolIsBuilt) {
  auto count = [](PooledConnection& c) {
    auto stmt = c->prepare("SELECT COUNT(*) FROM conversation_turns_fts");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->column_int64(0).value();
  };
  // In one write transaction: a connection the pool opens meanwhile sets the
  // trigger up again, and must not do so between the drop and the delete.
  auto leave_a_row = [](PooledConnection& c) {
    TurnRow gone;
    gone.payload = turn_payload("gone");
    ASSERT_TRUE(c->exec("BEGIN IMMEDIATE").has_value());
    insert_turn(c.db(), gone);
    ASSERT_TRUE(c->exec("DROP TRIGGER IF EXISTS conversation_turns_fts_hard_delete").has_value());
    ASSERT_TRUE(c->exec(fmt::format("DELETE FROM conversation_turns WHERE id = '{}'", gone.id)).has_value());
    ASSERT_TRUE(c->exec("COMMIT").has_value());
  };
  {
    auto pool = DatabasePool::build(file(), short_settings());
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    auto first = pool->get_connection();
    ASSERT_TRUE(first.has_value());
    leave_a_row(*first);
    ASSERT_EQ(count(*first), 1);
    // Connections opened afterwards leave the row where it is.
    std::vector<PooledConnection> more;
    for (int k = 0; k < 3; ++k) {
      auto c = pool->get_connection();
      ASSERT_TRUE(c.has_value()) << c.error().display();
      more.push_back(std::move(*c));
    }
    EXPECT_EQ(count(more.back()), 1);
    EXPECT_GE(pool->state().connections, 4u);
  }
  auto pool = DatabasePool::build(file(), short_settings());
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  auto conn = pool->get_connection();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(count(*conn), 0);
}

}  // namespace
