// Conversations: access-policy forms, the row mapper and the repository
// operations on a real database file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db_test_support.hpp"
#include "store/db/chat_repo.hpp"

namespace {

using namespace store_test;
using store::AccessPolicy;
using store::ChatStatus;
using store::Conversation;
using support::Uuid;

const Uuid kWorkspace = Uuid::parse("00000000-0000-0000-0000-000000000001").value();
const Uuid kViewer = Uuid::parse("6f1c2d1e-8a4b-4c3d-9e2f-0a1b2c3d4e5f").value();

TEST(AccessPolicyTest, DefaultPolicyText) {
  EXPECT_EQ(store::write_access_policy_json(AccessPolicy{}),
            R"({"viewers":[],"public":false,"shared_with_groups":[]})");
  AccessPolicy p{{kViewer}, true, {"team"}};
  EXPECT_EQ(store::write_access_policy_json(p),
            R"({"viewers":["6f1c2d1e-8a4b-4c3d-9e2f-0a1b2c3d4e5f"],"public":true,"shared_with_groups":["team"]})");
  EXPECT_EQ(store::access_policy_from_str(store::write_access_policy_json(p)), p);
}

TEST(AccessPolicyTest, ReadingRules) {
  const AccessPolicy public_only{{}, true, {}};
  struct Case {
    const char* text;
    std::optional<AccessPolicy> expected;  // nullopt: refused
  };
  const Case cases[] = {
      {"{}", AccessPolicy{}},
      {R"({"public":true})", public_only},
      {R"({"other":[1,{"x":2}],"public":true})", public_only},
      {R"(  {"shared_with_groups":["a"],"viewers":["6F1C2D1E-8A4B-4C3D-9E2F-0A1B2C3D4E5F"]}  )",
       AccessPolicy{{kViewer}, false, {"a"}}},
      {R"([["6f1c2d1e-8a4b-4c3d-9e2f-0a1b2c3d4e5f"],true])", AccessPolicy{{kViewer}, true, {}}},
      {"[]", AccessPolicy{}},
      {R"([[],false,[],1])", std::nullopt},
      {R"({"public":true,"public":false})", std::nullopt},
      {R"({"viewers":["not-a-uuid"]})", std::nullopt},
      {R"({"viewers":null})", std::nullopt},
      {R"({"public":null})", std::nullopt},
      {R"({"public":1})", std::nullopt},
      {R"({"shared_with_groups":[1]})", std::nullopt},
      {"{} x", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = store::access_policy_from_str(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(r.has_value()) << c.text;
    }
  }
}

TEST(ChatStatusTest, Texts) {
  EXPECT_EQ(store::chat_status_from_str("archived"), ChatStatus::Archived);
  for (const char* bad : {"Active", "ACTIVE", "active ", ""}) {
    auto r = store::chat_status_from_str(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), fmt::format("Invalid operation: Invalid chat status: {}", bad));
  }
}

class ChatRepoTest : public StoreDbTest {
 protected:
  Conversation make(std::string_view title, support::UtcTime at) {
    Conversation c;
    c.id = Uuid::v4();
    c.workspace_id = kWorkspace;
    c.owner_user_id = kWorkspace;
    c.title = std::string(title);
    c.created_at = at;
    c.updated_at = at;
    return c;
  }
  support::ManualClock clock_{support::UtcTime::from_unix(1'714'557'600, 123'456'000)};
};

TEST_F(ChatRepoTest, InsertAndReadBack) {
  Conversation c = make("First", support::UtcTime::from_unix(1'700'000'000, 5));
  c.access_policy = AccessPolicy{{kViewer}, true, {"g"}};
  ASSERT_TRUE(store::insert_conversation(db_, c).has_value());
  auto back = store::get_conversation(db_, c.id);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(text("SELECT created_at FROM conversations"), "2023-11-14T22:13:20.000000005+00:00");

  auto dup = store::insert_conversation(db_, c);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().display(), "Database error: UNIQUE constraint failed: conversations.id");
}

TEST_F(ChatRepoTest, MissingConversation) {
  const Uuid id = Uuid::v4();
  auto r = store::get_conversation(db_, id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::StoreError::Kind::NotFound);
  EXPECT_EQ(r.error().display(), fmt::format("Not found: Conversation {}", id));
}

TEST_F(ChatRepoTest, ColumnDefaultsReadAsDefaultPolicyAndZTimes) {
  const Uuid id = Uuid::v4();
  insert_conversation_row(db_, id);
  auto c = store::get_conversation(db_, id);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->access_policy, AccessPolicy{});
  EXPECT_EQ(c->status, ChatStatus::Active);
  EXPECT_FALSE(c->title.has_value());
  EXPECT_FALSE(c->parent_chat_id.has_value());
}

TEST_F(ChatRepoTest, UnreadablePolicyFallsBackWithALogLine) {
  const Uuid id = Uuid::v4();
  insert_conversation_row(db_, id);
  exec(
      fmt::format(R"(UPDATE conversations SET access_policy = '{{"public":true,"public":true}}' WHERE id = '{}')", id));
  CapturedStderr err;
  auto c = store::get_conversation(db_, id);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->access_policy, AccessPolicy{});
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(fmt::format("[store] access_policy of conversation {} could not be read", id)))
      << lines[0];
}

TEST_F(ChatRepoTest, RowsTheSystemNeverWritesFailCleanly) {
  const Uuid id = Uuid::v4();
  insert_conversation_row(db_, id);
  struct Case {
    const char* set;
    const char* display;
  };
  // The status is kept to three texts by the table, so its check goes first.
  exec("PRAGMA ignore_check_constraints = ON");
  for (const Case& c : {
           Case{"status = 'Active'", "Invalid operation: Invalid chat status: Active"},
           Case{"updated_at = 'yesterday'",
                "Database error: Conversion error from type Text at index: 9, input contains invalid characters"},
           Case{"owner_user_id = 'nobody'",
                "Database error: Conversion error from type Text at index: 2, invalid character: expected an "
                "optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1"},
           Case{"title = x'00'", "Database error: Invalid column type Blob at index: 3, name: title"},
       }) {
    exec("SAVEPOINT s");
    exec(fmt::format("UPDATE conversations SET {} WHERE id = '{}'", c.set, id));
    auto r = store::get_conversation(db_, id);
    ASSERT_FALSE(r.has_value()) << c.set;
    EXPECT_EQ(r.error().display(), c.display);
    exec("ROLLBACK TO s");
    exec("RELEASE s");
  }
}

TEST_F(ChatRepoTest, SetStatus) {
  Conversation c = make("t", support::UtcTime::from_unix(1'600'000'000));
  ASSERT_TRUE(store::insert_conversation(db_, c).has_value());
  ASSERT_TRUE(store::set_conversation_status(db_, c.id, ChatStatus::Deleted, clock_).has_value());
  auto back = store::get_conversation(db_, c.id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->status, ChatStatus::Deleted);
  EXPECT_EQ(back->updated_at, clock_.now());
  EXPECT_EQ(text("SELECT updated_at FROM conversations"), "2024-05-01T10:00:00.123456+00:00");

  // An id without a row: success, nothing changed.
  ASSERT_TRUE(store::set_conversation_status(db_, Uuid::v4(), ChatStatus::Archived, clock_).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations WHERE status = 'archived'"), 0);
}

TEST_F(ChatRepoTest, Branches) {
  Conversation parent = make("root", support::UtcTime::from_unix(1'600'000'000));
  parent.branch_level = 2;
  ASSERT_TRUE(store::insert_conversation(db_, parent).has_value());
  const Conversation b = store::new_branch_conversation(parent, parent.owner_user_id, clock_);
  EXPECT_NE(b.id, parent.id);
  EXPECT_EQ(b.id.version(), 4);
  EXPECT_EQ(b.workspace_id, parent.workspace_id);
  EXPECT_EQ(b.parent_chat_id, parent.id);
  EXPECT_EQ(b.branch_level, 3);
  EXPECT_FALSE(b.title.has_value());
  EXPECT_EQ(b.status, ChatStatus::Active);
  EXPECT_EQ(b.access_policy, AccessPolicy{});
  EXPECT_EQ(b.created_at, clock_.now());
  EXPECT_EQ(b.updated_at, clock_.now());
  auto r = store::insert_conversation(db_, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Database error: CHECK constraint failed: branch_level >= 0 AND branch_level <= 2");

  Conversation top = parent;
  top.branch_level = 255;
  EXPECT_EQ(store::new_branch_conversation(top, kViewer, clock_).branch_level, 255);
  EXPECT_EQ(store::new_branch_conversation(top, kViewer, clock_).owner_user_id, kViewer);
}

TEST_F(ChatRepoTest, ListingsOrderByStoredText) {
  // One row written by the program ("+00:00", six fraction digits), one by a
  // column default ("Z"): the list compares the texts.
  Conversation a = make("a", support::UtcTime::from_unix(1'714'557'600, 500'000));  // 10:00:00.0005
  ASSERT_TRUE(store::insert_conversation(db_, a).has_value());
  const Uuid z = Uuid::v4();
  insert_conversation_row(db_, z);
  exec(fmt::format("UPDATE conversations SET updated_at = '2024-05-01T10:00:00.000Z' WHERE id = '{}'", z));
  Conversation gone = make("gone", support::UtcTime::from_unix(1'800'000'000));
  gone.status = ChatStatus::Deleted;
  ASSERT_TRUE(store::insert_conversation(db_, gone).has_value());

  auto stmt = store::db::prepare(db_, store::kWorkspaceConversationsSql);
  ASSERT_TRUE(stmt.has_value());
  const store::db::SqlValue params[] = {store::db::sql_uuid(kWorkspace), store::db::sql_int(10), store::db::sql_int(0)};
  auto list = store::collect_conversation_rows(*stmt, params);
  ASSERT_TRUE(list.has_value()) << list.error().display();
  ASSERT_EQ(list->size(), 2u);
  // 'Z' sorts after the digits: the default-written row comes first although
  // the other is half a millisecond later.
  EXPECT_EQ((*list)[0].id, z);
  EXPECT_EQ((*list)[1].id, a.id);
  EXPECT_LT((*list)[0].updated_at, (*list)[1].updated_at);

  auto again = store::db::prepare(db_, store::kWorkspaceConversationsSql);
  auto wrong = store::collect_conversation_rows(*again, std::span(params).first(2));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "Database error: Wrong number of parameters passed to query. Got 2, needed 3");
}

TEST_F(ChatRepoTest, ListingIsAllOrNothing) {
  Conversation good = make("good", support::UtcTime::from_unix(1'600'000'000));
  Conversation bad = make("bad", support::UtcTime::from_unix(1'600'000'001));
  ASSERT_TRUE(store::insert_conversation(db_, good).has_value());
  ASSERT_TRUE(store::insert_conversation(db_, bad).has_value());
  exec(fmt::format("UPDATE conversations SET created_at = 'never' WHERE id = '{}'", bad.id));
  auto stmt = store::db::prepare(db_, "SELECT * FROM conversations ORDER BY title DESC");  // good first
  ASSERT_TRUE(stmt.has_value());
  auto list = store::collect_conversation_rows(*stmt, {});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), store::StoreError::Kind::Database);
}

TEST_F(ChatRepoTest, BranchListing) {
  Conversation parent = make("p", support::UtcTime::from_unix(1'600'000'000));
  ASSERT_TRUE(store::insert_conversation(db_, parent).has_value());
  Conversation b1 = store::new_branch_conversation(parent, parent.owner_user_id, clock_);
  clock_.advance(std::chrono::seconds(1));
  Conversation b2 = store::new_branch_conversation(parent, parent.owner_user_id, clock_);
  ASSERT_TRUE(store::insert_conversation(db_, b2).has_value());
  ASSERT_TRUE(store::insert_conversation(db_, b1).has_value());
  auto stmt = store::db::prepare(db_, store::kConversationBranchesSql);
  const store::db::SqlValue params[] = {store::db::sql_uuid(parent.id)};
  auto list = store::collect_conversation_rows(*stmt, params);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, b1.id);
  EXPECT_EQ((*list)[1].id, b2.id);
}

}  // namespace
