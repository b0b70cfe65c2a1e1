// The conversation context window on a real database file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db_test_support.hpp"
#include "store/db/context_window_repo.hpp"

namespace {

using namespace store_test;
using store::ContextWindowEntry;
using support::UtcTime;
using support::Uuid;

constexpr std::int64_t kNow = 1'714'557'600;

class ContextWindowTest : public StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    insert_conversation_row(db_, conversation_);
  }

  ContextWindowEntry entry(std::string chunk, std::int32_t last_turn) {
    ContextWindowEntry e;
    e.conversation_id = conversation_;
    e.chunk_id = std::move(chunk);
    e.first_included_turn = 1;
    e.last_included_turn = last_turn;
    e.initial_score = 0.8125;
    e.current_score = 0.75;
    e.created_at = UtcTime::from_unix(kNow);
    e.updated_at = UtcTime::from_unix(kNow);
    return e;
  }

  Uuid conversation_ = Uuid::v4();
  support::ManualClock clock_{UtcTime::from_unix(kNow + 60)};
};

TEST_F(ContextWindowTest, InsertThenRefreshKeepsCreatedAt) {
  ContextWindowEntry e = entry("chunk-1", 3);
  ASSERT_TRUE(store::insert_context_window_entry(db_, e).has_value());
  auto first = store::get_context_window_entry(db_, conversation_, "chunk-1");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, e);

  ContextWindowEntry again = e;
  again.last_included_turn = 4;
  again.consecutive_inclusions = 2;
  again.total_inclusions = 2;
  again.user_approved = true;
  again.sticky_until_turn = 9;
  again.current_score.reset();
  again.relevance_decay_rate = 0.05;
  again.created_at = UtcTime::from_unix(kNow + 100);
  again.updated_at = UtcTime::from_unix(kNow + 100);
  ASSERT_TRUE(store::insert_context_window_entry(db_, again).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_context_window"), 1);
  auto refreshed = store::get_context_window_entry(db_, conversation_, "chunk-1");
  ASSERT_TRUE(refreshed.has_value());
  ContextWindowEntry expected = again;
  expected.created_at = e.created_at;
  EXPECT_EQ(*refreshed, expected);
}

TEST_F(ContextWindowTest, ForeignKeys) {
  ContextWindowEntry stray = entry("chunk-1", 1);
  stray.conversation_id = Uuid::v4();
  EXPECT_EQ(store::insert_context_window_entry(db_, stray).error().display(),
            "Database error: FOREIGN KEY constraint failed");
  ContextWindowEntry unknown_source = entry("chunk-2", 1);
  unknown_source.source_id = Uuid::v4();
  EXPECT_FALSE(store::insert_context_window_entry(db_, unknown_source).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_context_window"), 0);
}

TEST_F(ContextWindowTest, MakeSticky) {
  ASSERT_TRUE(store::insert_context_window_entry(db_, entry("chunk-1", 1)).has_value());
  ASSERT_TRUE(store::make_context_window_sticky(db_, conversation_, "chunk-1", std::nullopt, clock_).has_value());
  auto e = store::get_context_window_entry(db_, conversation_, "chunk-1");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->is_sticky);
  EXPECT_EQ(e->sticky_until_turn, std::nullopt);
  EXPECT_EQ(e->updated_at, clock_.now());
  ASSERT_TRUE(store::make_context_window_sticky(db_, conversation_, "chunk-1", 7, clock_).has_value());
  EXPECT_EQ(store::get_context_window_entry(db_, conversation_, "chunk-1")->sticky_until_turn, 7);

  const std::string missing = fmt::format("Not found: ContextWindowEntry ({}, chunk-9)", conversation_);
  EXPECT_EQ(store::make_context_window_sticky(db_, conversation_, "chunk-9", 2, clock_).error().display(), missing);
  EXPECT_EQ(store::get_context_window_entry(db_, conversation_, "chunk-9").error().display(), missing);
}

TEST_F(ContextWindowTest, StoredValuesReadLeniently) {
  ASSERT_TRUE(store::insert_context_window_entry(db_, entry("chunk-1", 1)).has_value());
  exec(
      "UPDATE conversation_context_window SET is_sticky = 2, user_approved = -1, current_score = 1, "
      "initial_score = NULL");
  auto e = store::get_context_window_entry(db_, conversation_, "chunk-1");
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_TRUE(e->is_sticky);
  EXPECT_TRUE(e->user_approved);
  EXPECT_EQ(e->current_score, 1.0);
  EXPECT_EQ(e->initial_score, std::nullopt);
}

TEST_F(ContextWindowTest, ListingIsMostRecentFirstAndAllOrNothing) {
  EXPECT_TRUE(store::list_context_window(db_, conversation_)->empty());
  for (auto [chunk, turn] : {std::pair{"a", 3}, std::pair{"b", 7}, std::pair{"c", 5}}) {
    ASSERT_TRUE(store::insert_context_window_entry(db_, entry(chunk, turn)).has_value());
  }
  const Uuid other = Uuid::v4();
  insert_conversation_row(db_, other);
  ContextWindowEntry elsewhere = entry("d", 9);
  elsewhere.conversation_id = other;
  ASSERT_TRUE(store::insert_context_window_entry(db_, elsewhere).has_value());

  auto list = store::list_context_window(db_, conversation_);
  ASSERT_TRUE(list.has_value()) << list.error().display();
  std::vector<std::int32_t> turns;
  for (const auto& e : *list) turns.push_back(e.last_included_turn);
  EXPECT_EQ(turns, (std::vector<std::int32_t>{7, 5, 3}));

  struct Case {
    const char* set;
    const char* display;
  };
  const Case cases[] = {
      {"relevance_decay_rate = NULL",
       "Database error: Invalid column type Null at index: 12, name: relevance_decay_rate"},
      {"total_inclusions = 4294967296", "Database error: Integer 4294967296 out of range at index 6"},
  };
  for (const Case& c : cases) {
    exec("SAVEPOINT edit");
    exec(fmt::format("UPDATE conversation_context_window SET {} WHERE chunk_id = 'c'", c.set));
    auto broken = store::list_context_window(db_, conversation_);
    ASSERT_FALSE(broken.has_value()) << c.set;
    EXPECT_EQ(broken.error().display(), c.display);
    exec("ROLLBACK TO edit");
    exec("RELEASE edit");
  }
}

}  // namespace
