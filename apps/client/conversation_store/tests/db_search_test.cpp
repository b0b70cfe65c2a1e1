// Full-text search of turns and rule libraries, and the index rebuild.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db_test_support.hpp"
#include "store/db/search_repo.hpp"

namespace {

using namespace store_test;
using support::Uuid;

class SearchTest : public StoreDbTest {
 protected:
  Uuid turn(std::string_view user, std::string_view status = "complete",
            std::optional<std::string_view> assistant = std::nullopt) {
    TurnRow t;
    t.status = status;
    t.payload = turn_payload(user, assistant);
    insert_turn(db_, t);
    return t.id;
  }
  Uuid library(std::string_view name, std::optional<std::string_view> description, const Uuid& workspace) {
    const Uuid id = Uuid::v4();
    auto r = store::db::execute(
        db_,
        "INSERT INTO rule_libraries (id, workspace_id, owner_user_id, name, description) VALUES (?1, ?2, ?2, ?3, ?4)",
        {store::db::sql_uuid(id), store::db::sql_uuid(workspace), store::db::sql_text(name),
         description ? store::db::sql_text(*description) : store::db::SqlValue(nullptr)});
    if (!r) throw std::runtime_error(r.error().display());
    return id;
  }
  static std::vector<Uuid> ids(const std::vector<store::SearchHit>& hits) {
    std::vector<Uuid> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }
  std::vector<Uuid> turns_matching(std::string_view q) {
    auto r = store::search_turns(db_, q);
    if (!r) throw std::runtime_error(r.error().display());
    return ids(*r);
  }
  const Uuid workspace_ = Uuid::v4();
};

TEST_F(SearchTest, FindsUserTextWithMarkedSnippet) {
  const Uuid id = turn("the quick brown fox");
  auto hits = store::search_turns(db_, "brown");
  ASSERT_TRUE(hits.has_value()) << hits.error().display();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, id);
  EXPECT_EQ((*hits)[0].snippet, "the quick <mark>brown</mark> fox ");
  EXPECT_LT((*hits)[0].rank, 0.0);
}

TEST_F(SearchTest, PorterStemmingAndRankOrder) {
  const Uuid once = turn("I run daily");
  const Uuid twice = turn("running and runs", "complete", "more running");
  for (const char* q : {"run", "running", "runs"}) {
    auto got = turns_matching(q);
    ASSERT_EQ(got.size(), 2u) << q;
    EXPECT_EQ(got[0], twice) << q;  // more matches: a lower (better) rank
    EXPECT_EQ(got[1], once) << q;
  }
}

TEST_F(SearchTest, OnlyLiveStatusesAreFound) {
  turn("alpha failed", "failed");
  turn("alpha incomplete", "incomplete");
  turn("alpha waiting", "awaiting_response");
  const Uuid streaming = turn("alpha streaming", "streaming");
  EXPECT_EQ(turns_matching("alpha"), std::vector<Uuid>{streaming});
  EXPECT_TRUE(turns_matching("failed").empty());
}

TEST_F(SearchTest, DefaultLimitIsFifty) {
  exec("BEGIN");
  for (int i = 0; i < 60; ++i) turn(fmt::format("common word {}", i));
  exec("COMMIT");
  EXPECT_EQ(turns_matching("common").size(), 50u);
  EXPECT_EQ(store::search_turns(db_, "common", 7).value().size(), 7u);
}

TEST_F(SearchTest, WithinAConversation) {
  const Uuid parent = Uuid::v4(), branch = Uuid::v4(), other = Uuid::v4();
  insert_conversation_row(db_, parent);
  insert_conversation_row(db_, branch, parent);
  insert_conversation_row(db_, other);
  const Uuid shared = turn("topic shared history");
  const Uuid own = turn("topic branch only");
  const Uuid foreign = turn("topic elsewhere");
  link(db_, parent, shared);
  link(db_, branch, shared);
  link(db_, branch, own);
  link(db_, other, foreign);
  auto hits = store::search_turns_in_conversation(db_, "topic", branch);
  ASSERT_TRUE(hits.has_value());
  auto got = ids(*hits);
  std::sort(got.begin(), got.end());
  std::vector<Uuid> want{shared, own};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(ids(store::search_turns_in_conversation(db_, "topic", parent).value()), std::vector<Uuid>{shared});
}

TEST_F(SearchTest, RuleLibraries) {
  const Uuid other_ws = Uuid::v4();
  const Uuid lib = library("Writing style", std::nullopt, workspace_);
  const Uuid elsewhere = library("Writing rules", std::nullopt, other_ws);

  auto all = store::search_rule_libraries(db_, "writing");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(ids(store::search_rule_libraries_in_workspace(db_, "writing", workspace_).value()), std::vector<Uuid>{lib});

  exec(fmt::format("UPDATE rule_libraries SET status = 'archived' WHERE id = '{}'", lib));
  EXPECT_EQ(ids(store::search_rule_libraries(db_, "writing").value()), std::vector<Uuid>{elsewhere});
  exec(fmt::format("UPDATE rule_libraries SET status = 'active' WHERE id = '{}'", lib));
  EXPECT_EQ(store::search_rule_libraries(db_, "writing").value().size(), 2u);

  // A description set where there was none is only found after a rebuild.
  exec(fmt::format("UPDATE rule_libraries SET description = 'formal prose' WHERE id = '{}'", lib));
  EXPECT_TRUE(store::search_rule_libraries(db_, "prose").value().empty());
  ASSERT_TRUE(store::rebuild_search_indexes(db_).has_value());
  EXPECT_EQ(ids(store::search_rule_libraries(db_, "prose").value()), std::vector<Uuid>{lib});
}

TEST_F(SearchTest, RebuildMatchesTheBaseRows) {
  const Uuid revived = turn("phoenix", "complete");
  exec(fmt::format("UPDATE conversation_turns SET status = 'failed' WHERE id = '{}'", revived));
  exec(fmt::format("UPDATE conversation_turns SET status = 'complete' WHERE id = '{}'", revived));
  turn("phoenix waiting", "awaiting_response");
  ASSERT_TRUE(turns_matching("phoenix").empty());
  ASSERT_TRUE(store::rebuild_search_indexes(db_).has_value());
  EXPECT_EQ(turns_matching("phoenix"), std::vector<Uuid>{revived});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turns_fts"), 1);
}

TEST_F(SearchTest, BadQueriesFailWithTheSqliteMessage) {
  turn("words");
  auto r = store::search_turns(db_, "\"unbalanced");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::StoreError::Kind::Database);
  EXPECT_EQ(r.error().display(), "Database error: unterminated string");
  // The query is data, never SQL.
  EXPECT_FALSE(store::search_turns(db_, "x'; DROP TABLE conversation_turns; --").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turns"), 1);
}

TEST_F(SearchTest, HitWhoseIdIsNoUuidFailsTheSearch) {
  TurnRow t;
  t.payload = turn_payload("needle");
  insert_turn(db_, t);
  exec("PRAGMA foreign_keys = OFF");
  exec(fmt::format("UPDATE conversation_turns SET id = 'not-an-id' WHERE id = '{}'", t.id));
  auto r = store::search_turns(db_, "needle");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("Database error: Conversion error from type Text at index: 0, "))
      << r.error().display();
}

}  // namespace
