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
  EXPECT_EQ(ids(store::search_rule_libraries_in_workspace(db_, "writing", workspace_).value()),
            std::vector<Uuid>{lib});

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

// The single-statement form the searches had before the snippets were left
// to the hits kept: every search must answer exactly what it answered, the
// same hits in the same order with the same snippets and ranks, also where
// the limit cuts through hits of equal rank.
constexpr std::string_view kReferenceTurnSearch =
    "SELECT t.id, snippet(conversation_turns_fts, 0, '<mark>', '</mark>', '...', 32) as snippet, "
    "bm25(conversation_turns_fts) as rank FROM conversation_turns_fts "
    "JOIN conversation_turns t ON t.rowid = conversation_turns_fts.rowid "
    "WHERE conversation_turns_fts MATCH ?1 ORDER BY rank LIMIT ?2";
constexpr std::string_view kReferenceTurnSearchInConversation =
    "SELECT t.id, snippet(conversation_turns_fts, 0, '<mark>', '</mark>', '...', 32) as snippet, "
    "bm25(conversation_turns_fts) as rank FROM conversation_turns_fts "
    "JOIN conversation_turns t ON t.rowid = conversation_turns_fts.rowid "
    "JOIN conversation_turn_links l ON l.turn_id = t.id "
    "WHERE conversation_turns_fts MATCH ?1 AND l.conversation_id = ?2 ORDER BY rank LIMIT ?3";
constexpr std::string_view kReferenceLibrarySearch =
    "SELECT r.id, snippet(rule_libraries_fts, 0, '<mark>', '</mark>', '...', 32) as snippet, "
    "bm25(rule_libraries_fts) as rank FROM rule_libraries_fts "
    "JOIN rule_libraries r ON r.rowid = rule_libraries_fts.rowid "
    "WHERE rule_libraries_fts MATCH ?1 ORDER BY rank LIMIT ?2";
constexpr std::string_view kReferenceLibrarySearchInWorkspace =
    "SELECT r.id, snippet(rule_libraries_fts, 0, '<mark>', '</mark>', '...', 32) as snippet, "
    "bm25(rule_libraries_fts) as rank FROM rule_libraries_fts "
    "JOIN rule_libraries r ON r.rowid = rule_libraries_fts.rowid "
    "WHERE rule_libraries_fts MATCH ?1 AND r.workspace_id = ?2 ORDER BY rank LIMIT ?3";

TEST_F(SearchTest, AnswersWhatTheSingleStatementFormAnswered) {
  const auto reference = [&](std::string_view sql, std::initializer_list<store::db::SqlValue> params) {
    auto stmt = store::db::prepare(db_, sql);
    if (!stmt) throw std::runtime_error(stmt.error().display());
    if (auto b = store::db::bind_all(*stmt, params); !b) throw std::runtime_error(b.error().display());
    auto hits = store::db::collect_rows(*stmt, store::search_hit_from_row);
    if (!hits) throw std::runtime_error(hits.error().display());
    return *hits;
  };
  // Long runs of equal texts give long runs of equal ranks; random ids make
  // the id order differ from the order of insertion.
  const Uuid conv = Uuid::v4(), other = Uuid::v4();
  insert_conversation_row(db_, conv);
  insert_conversation_row(db_, other);
  const Uuid workspaces[] = {workspace_, Uuid::v4()};
  exec("BEGIN");
  for (int i = 0; i < 240; ++i) {
    const char* text = i % 11 == 0 ? "kestrel kestrel hovering" : i % 4 == 0 ? "a kestrel hovering over the field" : "kestrel";
    link(db_, i % 3 == 0 ? other : conv, turn(text));
    library(text, i % 5 == 0 ? std::optional<std::string_view>("kestrel notes") : std::nullopt, workspaces[i % 2]);
  }
  exec("COMMIT");

  using store::db::sql_int;
  using store::db::sql_text;
  using store::db::sql_uuid;
  for (const std::string_view q : {"kestrel", "hovering", "kestrel NOT field", "\"kestrel hovering\"", "nothing"}) {
    for (const std::int64_t limit : {1, 5, 50, 1000}) {
      EXPECT_EQ(store::search_turns(db_, q, limit).value(), reference(kReferenceTurnSearch, {sql_text(q), sql_int(limit)}))
          << q << " " << limit;
      for (const Uuid& c : {conv, other})
        EXPECT_EQ(store::search_turns_in_conversation(db_, q, c, limit).value(),
                  reference(kReferenceTurnSearchInConversation, {sql_text(q), sql_uuid(c), sql_int(limit)}))
            << q << " " << limit;
      EXPECT_EQ(store::search_rule_libraries(db_, q, limit).value(),
                reference(kReferenceLibrarySearch, {sql_text(q), sql_int(limit)}))
          << q << " " << limit;
      for (const Uuid& w : workspaces)
        EXPECT_EQ(store::search_rule_libraries_in_workspace(db_, q, w, limit).value(),
                  reference(kReferenceLibrarySearchInWorkspace, {sql_text(q), sql_uuid(w), sql_int(limit)}))
            << q << " " << limit;
    }
  }
  // The cut falls inside a run of equal ranks.
  const auto cut = store::search_turns(db_, "kestrel", 30).value();
  EXPECT_EQ(cut[28].rank, cut[29].rank);
}

}  // namespace
