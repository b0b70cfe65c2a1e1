// Rule libraries and rule files on a real database file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db_test_support.hpp"
#include "store/db/ruleset_repo.hpp"

namespace {

using namespace store_test;
using store::RulesetStatus;
using support::Uuid;

TEST(RulesetStatusTest, ExactTextsOnly) {
  EXPECT_EQ(store::ruleset_status_from_str("active"), RulesetStatus::Active);
  EXPECT_EQ(store::ruleset_status_from_str("archived"), RulesetStatus::Archived);
  EXPECT_EQ(store::ruleset_status_from_str("deleted"), RulesetStatus::Deleted);
  for (const char* bad : {"Active", "ACTIVE", "active ", "gone"}) {
    auto r = store::ruleset_status_from_str(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), store::StoreError::Kind::InvalidOperation);
    EXPECT_EQ(r.error().text(), fmt::format("Invalid ruleset status: {}", bad));
  }
}

class RulesetRepoTest : public StoreDbTest {
 protected:
  Uuid add_library(std::string_view name, std::optional<std::string_view> description) {
    const Uuid id = Uuid::v4();
    auto r = store::db::execute(
        db_,
        "INSERT INTO rule_libraries (id, workspace_id, owner_user_id, name, description) VALUES (?1, ?2, ?2, ?3, ?4)",
        {store::db::sql_uuid(id), store::db::sql_uuid(workspace_), store::db::sql_text(name),
         description ? store::db::sql_text(*description) : store::db::SqlValue(nullptr)});
    if (!r) throw std::runtime_error(r.error().display());
    return id;
  }
  std::optional<std::string> indexed(const Uuid& id) {
    return text(
        fmt::format("SELECT f.content FROM rule_libraries_fts f JOIN rule_libraries r ON r.rowid = f.rowid "
                    "WHERE r.id = '{}'",
                    id));
  }
  const Uuid workspace_ = Uuid::v4();
  support::ManualClock clock_{support::UtcTime::from_unix(1'714'557'600, 250'000'000)};
};

TEST_F(RulesetRepoTest, ReadsARow) {
  const Uuid id = add_library("Style guide", std::nullopt);
  exec(
      fmt::format("UPDATE rule_libraries SET created_at = '2024-05-01T10:00:00.000Z', "
                  "updated_at = '2024-05-01T12:00:00+02:00' WHERE id = '{}'",
                  id));
  auto lib = store::get_rule_library(db_, id);
  ASSERT_TRUE(lib.has_value()) << lib.error().display();
  EXPECT_EQ(lib->id, id);
  EXPECT_EQ(lib->workspace_id, workspace_);
  EXPECT_EQ(lib->owner_user_id, workspace_);
  EXPECT_EQ(lib->name, "Style guide");
  EXPECT_FALSE(lib->description.has_value());
  EXPECT_EQ(lib->version, "1.0");
  EXPECT_EQ(lib->status, RulesetStatus::Active);
  // The column-default form and the program's form name the same instant.
  EXPECT_EQ(lib->created_at, support::UtcTime::from_unix(1'714'557'600));
  EXPECT_EQ(lib->updated_at, lib->created_at);
}

TEST_F(RulesetRepoTest, StatusChangesFollowTheIndex) {
  const Uuid id = add_library("Tone", std::nullopt);
  ASSERT_EQ(indexed(id), "Tone ");
  ASSERT_TRUE(store::set_rule_library_status(db_, id, RulesetStatus::Archived, clock_).has_value());
  EXPECT_FALSE(indexed(id));
  auto lib = store::get_rule_library(db_, id);
  ASSERT_TRUE(lib.has_value());
  EXPECT_EQ(lib->status, RulesetStatus::Archived);
  EXPECT_EQ(lib->updated_at, clock_.now());
  EXPECT_EQ(text(fmt::format("SELECT updated_at FROM rule_libraries WHERE id = '{}'", id)),
            "2024-05-01T10:00:00.250+00:00");

  exec(fmt::format("UPDATE rule_libraries SET description = 'be brief' WHERE id = '{}'", id));
  ASSERT_TRUE(store::set_rule_library_status(db_, id, RulesetStatus::Active, clock_).has_value());
  EXPECT_EQ(indexed(id), "Tone be brief");
  // Active to active: nothing changes in the index.
  ASSERT_TRUE(store::set_rule_library_status(db_, id, RulesetStatus::Active, clock_).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM rule_libraries_fts"), 1);
}

TEST_F(RulesetRepoTest, MissingLibrary) {
  const Uuid id = Uuid::v4();
  EXPECT_TRUE(store::set_rule_library_status(db_, id, RulesetStatus::Archived, clock_).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM rule_libraries"), 0);
  auto r = store::get_rule_library(db_, id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), fmt::format("Not found: RuleLibrary {}", id));
}

TEST_F(RulesetRepoTest, UnknownStoredStatusIsRefused) {
  const Uuid id = add_library("x", std::nullopt);
  exec("PRAGMA ignore_check_constraints = ON");
  exec(fmt::format("UPDATE rule_libraries SET status = 'Active' WHERE id = '{}'", id));
  auto r = store::get_rule_library(db_, id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Invalid operation: Invalid ruleset status: Active");
}

TEST_F(RulesetRepoTest, RuleFiles) {
  const Uuid lib = add_library("With files", std::nullopt);
  const Uuid empty = add_library("Without", std::nullopt);
  const Uuid f1 = Uuid::v4(), f2 = Uuid::v4();
  for (const auto& [id, path] : {std::pair{f1, "a.md"}, std::pair{f2, "b.pdf"}}) {
    auto r = store::db::execute(db_,
                                "INSERT INTO rule_library_files (id, rule_library_id, content_type, file_path) "
                                "VALUES (?1, ?2, 'text/markdown', ?3)",
                                {store::db::sql_uuid(id), store::db::sql_uuid(lib), store::db::sql_text(path)});
    ASSERT_TRUE(r.has_value());
  }
  auto files = store::list_rule_library_files(db_, lib);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].rule_library_id, lib);
  EXPECT_EQ((*files)[0].content_type, "text/markdown");
  std::vector<std::string> paths{(*files)[0].file_path, (*files)[1].file_path};
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a.md", "b.pdf"}));

  EXPECT_TRUE(store::list_rule_library_files(db_, empty).value().empty());
  EXPECT_TRUE(store::list_rule_library_files(db_, Uuid::v4()).value().empty());

  // A listing is all or nothing.
  exec(fmt::format("UPDATE rule_library_files SET file_path = x'00' WHERE id = '{}'", f2));
  EXPECT_FALSE(store::list_rule_library_files(db_, lib).has_value());
}

TEST_F(RulesetRepoTest, WalkingAListing) {
  add_library("b", "second");
  add_library("a", "first");
  auto stmt = store::db::prepare(db_, "SELECT * FROM rule_libraries ORDER BY name");
  ASSERT_TRUE(stmt.has_value());
  std::vector<std::string> names;
  for (;;) {
    auto next = store::next_rule_library_row(*stmt);
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    names.push_back((*next)->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
