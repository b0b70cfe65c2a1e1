// The store's typed column reads and parameter binding.
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "store/db/identity_repo.hpp"
#include "store/db/unit_of_work.hpp"

namespace {

using namespace store_test;
using namespace store::db;

class AccessTest : public StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    exec("CREATE TABLE t (a, b, c, d, e)");
    exec("INSERT INTO t VALUES (42, 'text', NULL, 2.5, 4294967296)");
    auto s = db_.prepare("SELECT * FROM t");
    ASSERT_TRUE(s.has_value());
    stmt_ = std::move(*s);
    ASSERT_TRUE(stmt_.step().value());
    columns_.emplace(stmt_);
  }
  Statement stmt_;
  std::optional<ColumnIndexes> columns_;
};

TEST_F(AccessTest, TypedReadsRefuseOtherStorageClasses) {
  const Row row(stmt_, *columns_);
  EXPECT_EQ(row.i64("a").value(), 42);
  EXPECT_EQ(row.text("b").value(), "text");
  EXPECT_EQ(row.optional_text("c").value(), std::nullopt);
  EXPECT_EQ(row.f64("d").value(), 2.5);
  EXPECT_EQ(row.f64("a").value(), 42.0);  // an integer converts

  const auto fails = [](auto r) -> store::StoreResult<bool> {
    if (r) return true;
    return std::unexpected(r.error());
  };
  EXPECT_EQ(fails(row.text("a")).error().display(), "Database error: Invalid column type Integer at index: 0, name: a");
  EXPECT_EQ(fails(row.text("c")).error().display(), "Database error: Invalid column type Null at index: 2, name: c");
  EXPECT_EQ(fails(row.i64("d")).error().display(), "Database error: Invalid column type Real at index: 3, name: d");
  EXPECT_EQ(fails(row.f64("b")).error().display(), "Database error: Invalid column type Text at index: 1, name: b");
  EXPECT_EQ(fails(row.i32("e")).error().display(), "Database error: Integer 4294967296 out of range at index 4");
  EXPECT_EQ(fails(row.text("z")).error().display(), "Database error: Invalid column name: z");
  EXPECT_EQ(fails(row.uuid("b")).error().display(),
            "Database error: Conversion error from type Text at index: 1, "
            "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `t` at 1");
  EXPECT_EQ(fails(row.time("b")).error().display(),
            "Database error: Conversion error from type Text at index: 1, input contains invalid characters");
}

TEST_F(AccessTest, NamedReadsOfCollectedRowsTakeEachRowsFirstColumnOfThatName) {
  exec("INSERT INTO t VALUES (7, 'seven', NULL, 0, 0)");
  auto stmt = prepare(db_, "SELECT a, b, 'shadow' AS b FROM t ORDER BY a");
  ASSERT_TRUE(stmt.has_value());
  auto rows = collect_rows(*stmt, [](const Row& row) -> store::StoreResult<std::pair<std::int64_t, std::string>> {
    auto a = row.i64("a");
    if (!a) return std::unexpected(a.error());
    auto b = row.text("b");
    if (!b) return std::unexpected(b.error());
    return std::pair{*a, *b};
  });
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(*rows, (std::vector<std::pair<std::int64_t, std::string>>{{7, "seven"}, {42, "text"}}));
}

TEST_F(AccessTest, BindingChecksTheParameterCount) {
  auto stmt = prepare(db_, "SELECT ?1 + ?2");
  ASSERT_TRUE(stmt.has_value());
  auto r = bind_all(*stmt, {sql_int(1)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Database error: Wrong number of parameters passed to query. Got 1, needed 2");
  ASSERT_TRUE(bind_all(*stmt, {sql_int(1), SqlValue(2.5)}).has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(f64_at(*stmt, 0).value(), 3.5);

  auto changed = execute(db_, "UPDATE t SET b = ?1 WHERE a = ?2", {sql_text("x"), sql_int(42)});
  EXPECT_EQ(changed.value(), 1);
  auto none = execute(db_, "UPDATE t SET b = ?1 WHERE a = ?2", {sql_text("x"), sql_int(0)});
  EXPECT_EQ(none.value(), 0);
}

TEST_F(AccessTest, CollectingIsAllOrNothing) {
  exec("INSERT INTO t VALUES (7, NULL, NULL, 0, 0)");
  auto all = prepare(db_, "SELECT b FROM t ORDER BY a DESC");
  auto r = collect_rows(*all, [](const Statement& row) { return text_at(row, 0); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Database error: Invalid column type Null at index: 0, name: b");

  auto some = prepare(db_, "SELECT b FROM t WHERE b IS NOT NULL");
  auto ok = collect_rows(*some, [](const Statement& row) { return text_at(row, 0); });
  EXPECT_EQ(ok.value(), std::vector<std::string>{"text"});
}

// Writes of two repositories in one unit of work land together on commit and
// are gone together when the unit is dropped uncommitted.
TEST_F(StoreDbTest, UnitOfWorkCommitsOrRollsBackAllItsWrites) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    {
      auto work = store::UnitOfWork::begin(db_, store::UnitOfWork::Lock::Immediate);
      ASSERT_TRUE(work.has_value()) << work.error().display();
      EXPECT_TRUE(in_transaction(db_));
      ASSERT_TRUE(store::upsert_setting(work->db(), "k", "v").has_value());
      ASSERT_TRUE(store::upsert_workspace(work->db(), support::Uuid::v4(), "w").has_value());
      if (commit) {
        ASSERT_TRUE(work->commit().has_value());
      }
    }
    EXPECT_FALSE(in_transaction(db_));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_settings"), commit ? 1 : 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces"), commit ? 1 : 0);
  }
}

}  // namespace
