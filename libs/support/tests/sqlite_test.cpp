#include "support/sqlite.hpp"
#include "support/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace sq = support::sqlite;

namespace {

class SqliteLayer : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }

  sq::Database open() {
    auto db = sq::Database::open(dir_ / "t.db", sq::open_flags::read_write | sq::open_flags::create);
    EXPECT_TRUE(db.has_value()) << db.error().message;
    return std::move(*db);
  }

  support::testing::TempDir temp_{"sqlite_test"};
  std::filesystem::path dir_;
};

TEST_F(SqliteLayer, BindsAndReadsEveryStorageClassAndRefusesWrongOnes) {
  auto db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (a, b, c, d, e)"));
  auto ins = db.prepare("INSERT INTO t VALUES (?1, :b, ?3, ?4, ?5)");
  ASSERT_TRUE(ins);
  const std::byte blob[] = {std::byte{0}, std::byte{0xff}};
  ASSERT_TRUE(ins->bind_int64(1, -5));
  ASSERT_TRUE(ins->bind_double(":b", 2.5));
  ASSERT_TRUE(ins->bind_text(3, std::string_view("x\0y", 3)));
  ASSERT_TRUE(ins->bind_blob(4, blob));
  ASSERT_TRUE(ins->bind_null(5));
  ASSERT_EQ(ins->step().value(), false);
  EXPECT_EQ(db.changes(), 1);
  EXPECT_FALSE(ins->bind_int64(":missing", 1));

  auto sel = db.prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->step().value(), true);
  EXPECT_EQ(sel->column_type(0), sq::StorageClass::Integer);
  EXPECT_EQ(sel->column_int64(0).value(), -5);
  EXPECT_EQ(sel->column_double(1).value(), 2.5);
  EXPECT_EQ(sel->column_text(2).value(), std::string("x\0y", 3));
  EXPECT_EQ(sel->column_blob(3).value(), std::string("\0\xff", 2));
  EXPECT_EQ(sel->column_type(4), sq::StorageClass::Null);
  // A NULL is not text and text is not a number.
  auto null_text = sel->column_text(4);
  ASSERT_FALSE(null_text);
  EXPECT_EQ(null_text.error().message, "Invalid column type Null at index: 4, name: e");
  EXPECT_FALSE(sel->column_int64(2));
  EXPECT_FALSE(sel->column_text(3));
  EXPECT_EQ(sel->step().value(), false);
}

TEST_F(SqliteLayer, ErrorsCarryCodeAndMessage) {
  auto db = open();
  auto bad = db.prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code & 0xff, 1);  // SQLITE_ERROR
  EXPECT_EQ(bad.error().message, "no such table: nowhere");

  ASSERT_TRUE(db.exec("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.exec("INSERT INTO u VALUES ('a')"));
  auto dup = db.exec("INSERT INTO u VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY (extended codes on)
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);
}

TEST_F(SqliteLayer, TransactionRollsBackUnlessCommitted) {
  auto db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = sq::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = sq::Transaction::begin(db, sq::Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto sel = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(sel && sel->step().value());
  EXPECT_EQ(sel->column_text(0).value(), "2");
}

TEST_F(SqliteLayer, BusyTimeoutReportsLockedDatabase) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a.exec("CREATE TABLE t (v)"));
  ASSERT_TRUE(b.set_busy_timeout(10));
  auto tx = sq::Transaction::begin(a, sq::Transaction::Mode::Exclusive);
  ASSERT_TRUE(tx);
  auto blocked = b.exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code & 0xff, 5);  // SQLITE_BUSY
  EXPECT_EQ(blocked.error().message, "database is locked");
}

}  // namespace
