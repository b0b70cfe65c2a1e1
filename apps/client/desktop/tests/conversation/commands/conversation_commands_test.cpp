// Conversation commands through the dispatcher on a real database file:
// create, list, read, rename, change status, soft-delete and wipe.

#include <thread>

#include "store_command_fixture.hpp"

namespace kestrin {
namespace {

using support::json::Value;

class ConversationCommands : public testing::StoreCommandTest {};

TEST_F(ConversationCommands, CreateGivesAnActiveTopConversation) {
  auto v = ok_value("conv_create", fmt::format(R"({{"workspaceId":"{}","ownerId":"{}"}})", kWorkspace, kOwner));
  EXPECT_EQ(text(v, "workspaceId"), kWorkspace);
  EXPECT_EQ(text(v, "ownerId"), kOwner);
  EXPECT_EQ(*v.find("title"), Value(nullptr));
  EXPECT_EQ(text(v, "status"), "active");
  EXPECT_EQ(*v.find("parentChatId"), Value(nullptr));
  EXPECT_EQ(*v.find("branchLevel"), Value(0));
  EXPECT_EQ(text(v, "createdAt"), text(v, "updatedAt"));
  EXPECT_TRUE(text(v, "createdAt").ends_with("+00:00"));
  // Stored as answered, and a new id at every call.
  const auto again = ok_value("conv_get", fmt::format(R"({{"id":"{}"}})", text(v, "id")));
  EXPECT_EQ(again, v);
  EXPECT_NE(new_conversation(), text(v, "id"));
  // A title is kept exactly, an empty one too.
  auto titled =
      ok_value("conv_create", fmt::format(R"({{"workspaceId":"{}","ownerId":"{}","title":" "}})", kWorkspace, kOwner));
  EXPECT_EQ(text(titled, "title"), " ");
}

TEST_F(ConversationCommands, IdArgumentsAreCheckedInOrder) {
  struct Case {
    std::string_view command;
    std::string arguments;
    std::string_view message;
  };
  const Case cases[] = {
      {"conv_create", fmt::format(R"({{"workspaceId":"abc","ownerId":"{}"}})", kOwner),
       "Invalid workspace_id: invalid length: expected length 32 for simple format, found 3"},
      {"conv_create", R"({"workspaceId":"abc","ownerId":"x"})",
       "Invalid workspace_id: invalid length: expected length 32 for simple format, found 3"},
      {"conv_create", fmt::format(R"({{"workspaceId":"{}","ownerId":""}})", kWorkspace),
       "Invalid owner_id: invalid length: expected length 32 for simple format, found 0"},
      {"conv_list", R"({"workspaceId":"","limit":1,"offset":0})",
       "Invalid workspace_id: invalid length: expected length 32 for simple format, found 0"},
      {"conv_get", R"({"id":"x"})",
       "Invalid conversation id: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `x` at 1"},
      {"conv_update_title", R"({"id":"abc","title":"t"})",
       "Invalid conversation id: invalid length: expected length 32 for simple format, found 3"},
      {"conv_update_status", R"({"id":"abc","status":"nope"})",
       "Invalid conversation id: invalid length: expected length 32 for simple format, found 3"},
      {"conv_delete", R"({"id":"abc"})",
       "Invalid conversation id: invalid length: expected length 32 for simple format, found 3"},
  };
  for (const auto& c : cases) {
    const auto f = fail(c.command, c.arguments);
    EXPECT_EQ(f.code, "INVALID_UUID") << c.command;
    EXPECT_EQ(f.message, c.message) << c.command;
    EXPECT_FALSE(f.details.has_value());
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), "0");
}

TEST_F(ConversationCommands, ListPagesMostRecentFirstWithoutDeleted) {
  const auto a = new_conversation(R"("a")");
  const auto b = new_conversation(R"("b")");
  const auto c = new_conversation(R"("c")");
  const auto list_args = [](int limit, int offset, std::string_view ws = kWorkspace) {
    return fmt::format(R"({{"workspaceId":"{}","limit":{},"offset":{}}})", ws, limit, offset);
  };
  EXPECT_EQ(ids(ok_value("conv_list", list_args(10, 0))), (std::vector<std::string>{c, b, a}));
  EXPECT_EQ(ids(ok_value("conv_list", list_args(2, 1))), (std::vector<std::string>{b, a}));
  EXPECT_EQ(ok_value("conv_list", list_args(0, 0)), Value(support::json::Array{}));
  EXPECT_EQ(ok_value("conv_list", list_args(5, 3)), Value(support::json::Array{}));
  EXPECT_EQ(ok_value("conv_list", list_args(5, 0, "33333333-3333-4333-8333-333333333333")),
            Value(support::json::Array{}));
  // The same workspace written in upper case and without hyphens.
  EXPECT_EQ(ids(ok_value("conv_list", list_args(10, 0, "11111111111141118111111111111111"))).size(), 3u);

  ok_value("conv_update_status", fmt::format(R"({{"id":"{}","status":"archived"}})", b));
  ok_value("conv_delete", fmt::format(R"({{"id":"{}"}})", c));
  ok_value("conv_update_title", fmt::format(R"({{"id":"{}","title":"a"}})", a));  // same title: still moves it up
  const auto list = ok_value("conv_list", list_args(10, 0));
  EXPECT_EQ(ids(list), (std::vector<std::string>{a, b}));
  EXPECT_EQ(text(list.if_array()->at(1), "status"), "archived");
}

TEST_F(ConversationCommands, SummaryCountsLinkedTurnsAndPreviewsTheLastOne) {
  const auto conv = new_conversation();
  const auto turns = chain(conv, 3);
  ok_value("turn_update_payload",
           fmt::format(R"({{"id":"{}","payload":"{{\"type\":\"turn\",\"data\":{{\"user\":{{\"text\":\"q\"}},)"
                       R"(\"assistant\":{{\"text\":\"  the answer  \"}}}}}}"}})",
                       turns[2]));
  const auto list = ok_value("conv_list", fmt::format(R"({{"workspaceId":"{}","limit":10,"offset":0}})", kWorkspace));
  ASSERT_EQ(list.if_array()->size(), 1u);
  const auto& s = list.if_array()->front();
  EXPECT_EQ(*s.find("turnCount"), Value(3));
  EXPECT_EQ(text(s, "lastTurnPreview"), "the answer");
  EXPECT_EQ(s.if_object()->size(), 7u);
}

TEST_F(ConversationCommands, GetFindsEveryStatusAndAnswersNullForNoRow) {
  const auto conv = new_conversation();
  ok_value("conv_delete", fmt::format(R"({{"id":"{}"}})", conv));
  EXPECT_EQ(text(ok_value("conv_get", fmt::format(R"({{"id":"{}"}})", conv)), "status"), "deleted");
  EXPECT_EQ(ok_value("conv_get", R"({"id":"44444444-4444-4444-8444-444444444444"})"), Value(nullptr));
}

TEST_F(ConversationCommands, UpdateTitleSetsClearsAndReportsAMissingRow) {
  const auto conv = new_conversation(R"("old")");
  const auto created = ok_value("conv_get", fmt::format(R"({{"id":"{}"}})", conv));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto v = ok_value("conv_update_title", fmt::format(R"({{"id":"{}","title":"new"}})", conv));
  EXPECT_EQ(text(v, "title"), "new");
  EXPECT_EQ(text(v, "createdAt"), text(created, "createdAt"));
  EXPECT_GT(text(v, "updatedAt"), text(created, "updatedAt"));
  v = ok_value("conv_update_title", fmt::format(R"({{"id":"{}","title":null}})", conv));
  EXPECT_EQ(*v.find("title"), Value(nullptr));

  const auto f = fail("conv_update_title", R"({"id":"4444444444444444844444444444444A","title":"x"})");
  EXPECT_EQ(f.code, "DATABASE_ERROR");
  EXPECT_EQ(f.message,
            "Failed to update conversation title: Not found: Conversation 44444444-4444-4444-8444-44444444444a");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), "1");
}

TEST_F(ConversationCommands, UpdateStatusMovesFreelyAndRefusesUnknownNames) {
  const auto conv = new_conversation();
  for (std::string_view bad : {"Archived", "", " active", "hidden"}) {
    const auto f = fail("conv_update_status", fmt::format(R"({{"id":"{}","status":"{}"}})", conv, bad));
    EXPECT_EQ(f.code, "INVALID_STATUS");
    EXPECT_EQ(f.message, fmt::format("Invalid status '{}'. Valid values are: active, archived, deleted", bad));
  }
  EXPECT_EQ(text(ok_value("conv_update_status", fmt::format(R"({{"id":"{}","status":"deleted"}})", conv)), "status"),
            "deleted");
  EXPECT_EQ(text(ok_value("conv_update_status", fmt::format(R"({{"id":"{}","status":"active"}})", conv)), "status"),
            "active");
  EXPECT_EQ(ids(ok_value("conv_list", fmt::format(R"({{"workspaceId":"{}","limit":5,"offset":0}})", kWorkspace))),
            std::vector<std::string>{conv});
  const auto f = fail("conv_update_status", R"({"id":"44444444-4444-4444-8444-444444444444","status":"archived"})");
  EXPECT_EQ(f.message,
            "Failed to update conversation status: Not found: Conversation 44444444-4444-4444-8444-444444444444");
}

TEST_F(ConversationCommands, DeleteIsSoftAndKeepsTurns) {
  const auto conv = new_conversation();
  chain(conv, 2);
  EXPECT_EQ(run("conv_delete", fmt::format(R"({{"id":"{}"}})", conv)), testing::resolved("null"));
  EXPECT_EQ(ok_value("turn_get_for_conversation", fmt::format(R"({{"convId":"{}"}})", conv)).if_array()->size(), 2u);
  // No row: nothing to do, still null.
  EXPECT_EQ(run("conv_delete", R"({"id":"44444444-4444-4444-8444-444444444444"})"), testing::resolved("null"));
}

TEST_F(ConversationCommands, ClearAllRemovesConversationsTurnsAndLinksOnly) {
  EXPECT_EQ(run("conv_clear_all", "{}"), testing::resolved("null"));  // empty database
  const auto conv = new_conversation();
  chain(conv, 3);
  {
    auto conn = pool_->get_connection();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(store::db::execute(conn->db(),
                                   "INSERT INTO rule_libraries (id, workspace_id, owner_user_id, name, status, "
                                   "created_at, updated_at) VALUES ('55555555-5555-4555-8555-555555555555', ?1, ?2, "
                                   "'Rules', 'active', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
                                   {store::db::sql_text(kWorkspace), store::db::sql_text(kOwner)})
                    .has_value());
  }
  EXPECT_EQ(run("conv_clear_all", "{}"), testing::resolved("null"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turns"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turn_links"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM rule_libraries"), "1");
}

TEST_F(ConversationCommands, ClearAllReportsAFailedStatementWithItsOwnCode) {
  const auto conv = new_conversation();
  chain(conv, 1);
  {
    // Deleting turns is refused: the statements before that one stay done.
    auto conn = pool_->get_connection();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->db()
                    .exec("CREATE TRIGGER refuse_wipe BEFORE DELETE ON conversation_turns "
                          "BEGIN SELECT RAISE(ABORT, 'wipe refused'); END")
                    .has_value());
  }
  const auto f = fail("conv_clear_all", "{}");
  EXPECT_EQ(f.code, "CLEAR_ALL_FAILED");
  EXPECT_EQ(f.message, "Failed to clear conversations: Database error: wipe refused");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turn_links"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turns"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), "1");
}

TEST_F(ConversationCommands, MalformedArgumentsAreTheShellsPlainText) {
  EXPECT_EQ(
      run("conv_list", fmt::format(R"({{"workspaceId":"{}","limit":-1,"offset":0}})", kWorkspace)),
      testing::rejected("invalid args `limit` for command `conv_list`: invalid value: integer `-1`, expected u32"));
  EXPECT_EQ(run("conv_list", fmt::format(R"({{"workspaceId":"{}","limit":1.5,"offset":0}})", kWorkspace)),
            testing::rejected(
                "invalid args `limit` for command `conv_list`: invalid type: floating point `1.5`, expected u32"));
  EXPECT_EQ(run("conv_get", "{}"),
            testing::rejected("invalid args `id` for command `conv_get`: command conv_get missing required key id"));
}

}  // namespace
}  // namespace kestrin
