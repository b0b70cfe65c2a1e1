// Turn commands through the dispatcher: the row a new turn is stored as, the
// path and root id along a deep chain, threads, payload replacement, the
// important flag and deletion.

#include "kestrin/conversation/commands/turn_node.hpp"
#include "store_command_fixture.hpp"

namespace kestrin {
namespace {

using support::json::Value;

class TurnCommands : public testing::StoreCommandTest {
 protected:
  std::string column(std::string_view turn, std::string_view col) {
    return scalar(fmt::format("SELECT {} FROM conversation_turns WHERE id = '{}'", col, turn));
  }
  std::string path_json(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i] + "\"";
    return out + "]";
  }
  Value thread(std::string_view turn) { return ok_value("turn_get_thread", fmt::format(R"({{"id":"{}"}})", turn)); }
};

TEST_F(TurnCommands, RootTurnRowAndLink) {
  const auto conv = new_conversation();
  const auto before = ok_value("conv_get", fmt::format(R"({{"id":"{}"}})", conv));
  const auto v = ok_value("turn_create", fmt::format(R"({{"convId":"{}","userText":"he said \"hi\""}})", conv));
  const auto id = text(v, "id");
  EXPECT_EQ(*v.find("parentId"), Value(nullptr));
  EXPECT_EQ(text(v, "status"), "awaiting_response");
  EXPECT_EQ(*v.find("version"), Value(0));
  EXPECT_EQ(*v.find("depth"), Value(0));
  EXPECT_EQ(text(v, "userText"), "he said \"hi\"");

  EXPECT_EQ(column(id, "parent_id"), "NULL");
  EXPECT_EQ(column(id, "root_id"), "NULL");
  EXPECT_EQ(column(id, "node_type"), "turn");
  EXPECT_EQ(column(id, "payload"), R"({"type":"turn","data":{"user":{"text":"he said \"hi\""}}})");
  EXPECT_EQ(column(id, "policy_snapshot"), R"({"turn":0,"token_count":0})");
  EXPECT_EQ(column(id, "path"), path_json({id}));
  EXPECT_EQ(column(id, "schema_version"), "2");
  EXPECT_EQ(column(id, "context_refs") + column(id, "ruleset_refs") + column(id, "attachment_refs"), "[][][]");
  EXPECT_EQ(column(id, "is_important"), "0");
  EXPECT_EQ(column(id, "created_at"), text(v, "createdAt"));
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM conversation_turn_links WHERE conversation_id = '{}' AND "
                               "turn_id = '{}'",
                               conv, id)),
            "1");
  // Adding a turn does not touch the conversation.
  EXPECT_EQ(ok_value("conv_get", fmt::format(R"({{"id":"{}"}})", conv)), before);

  const auto empty =
      text(ok_value("turn_create", fmt::format(R"({{"convId":"{}","parentTurnId":null,"userText":""}})", conv)), "id");
  EXPECT_EQ(column(empty, "payload"), R"({"type":"turn","data":{"user":{"text":""}}})");
}

TEST_F(TurnCommands, PathAndRootIdAlongADeepChain) {
  const auto conv = new_conversation();
  const auto ids = chain(conv, 13);
  for (std::size_t depth = 0; depth < ids.size(); ++depth) {
    SCOPED_TRACE(depth);
    const auto& id = ids[depth];
    EXPECT_EQ(column(id, "depth"), std::to_string(depth));
    const std::size_t first = depth < kMaxPathIds ? 0 : depth + 1 - kMaxPathIds;
    EXPECT_EQ(column(id, "path"), path_json(std::vector<std::string>(ids.begin() + first, ids.begin() + depth + 1)));
    // Null while the path still starts at the root (depth 9 holds 10 ids),
    // the root from depth 10 on.
    EXPECT_EQ(column(id, "root_id"), depth < kMaxPathIds ? "NULL" : ids[0]);
    EXPECT_EQ(column(id, "parent_id"), depth == 0 ? "NULL" : ids[depth - 1]);
  }
  // The thread of every depth runs from the root down to the turn.
  for (std::size_t depth : {0u, 9u, 10u, 12u}) {
    EXPECT_EQ(this->ids(thread(ids[depth])), std::vector<std::string>(ids.begin(), ids.begin() + depth + 1)) << depth;
  }
}

TEST_F(TurnCommands, ChildCopiesTheParentsPolicySnapshot) {
  const auto conv = new_conversation();
  const auto root = new_turn(conv);
  {
    auto conn = pool_->get_connection();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(store::db::execute(conn->db(), "UPDATE conversation_turns SET policy_snapshot = ?1 WHERE id = ?2",
                                   {store::db::sql_text(R"({"turn":3,"token_count":120})"), store::db::sql_text(root)})
                    .has_value());
  }
  const auto child = new_turn(conv, root);
  EXPECT_EQ(column(child, "policy_snapshot"), R"({"turn":3,"token_count":120})");
}

TEST_F(TurnCommands, CreateRefusalsLeaveNoRow) {
  const auto conv = new_conversation();
  const auto other = new_conversation();
  const auto foreign = new_turn(other);
  const std::string missing = "44444444-4444-4444-8444-444444444444";
  struct Case {
    std::string arguments;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {fmt::format(R"({{"convId":"{}","parentTurnId":"{}","userText":"x"}})", conv, foreign), "DATABASE_ERROR",
       fmt::format("Failed to create turn: Invalid operation: Parent turn {} is not linked to conversation {}", foreign,
                   conv)},
      {fmt::format(R"({{"convId":"{}","userText":"x"}})", missing), "DATABASE_ERROR",
       fmt::format("Failed to create turn: Not found: Conversation {}", missing)},
      {fmt::format(R"({{"convId":"{}","parentTurnId":"{}","userText":"x"}})", conv, missing), "DATABASE_ERROR",
       fmt::format("Failed to create turn: Not found: Parent turn {}", missing)},
      {fmt::format(R"({{"convId":"{}","parentTurnId":"","userText":"x"}})", conv), "INVALID_UUID",
       "Invalid parent_turn_id: invalid length: expected length 32 for simple format, found 0"},
      {R"({"convId":"abc","parentTurnId":"","userText":"x"})", "INVALID_UUID",
       "Invalid conv_id: invalid length: expected length 32 for simple format, found 3"},
  };
  for (const auto& c : cases) {
    const auto f = fail("turn_create", c.arguments);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.message, c.message);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turns"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turn_links"), "1");

  // A deleted conversation still takes turns.
  ok_value("conv_delete", fmt::format(R"({{"id":"{}"}})", conv));
  new_turn(conv);
}

TEST_F(TurnCommands, GetAndListing) {
  const auto conv = new_conversation();
  const auto ids = chain(conv, 2);
  const auto got = ok_value("turn_get", fmt::format(R"({{"id":"{}"}})", ids[1]));
  EXPECT_EQ(text(got, "parentId"), ids[0]);
  EXPECT_EQ(*got.find("depth"), Value(1));
  EXPECT_EQ(ok_value("turn_get", R"({"id":"44444444-4444-4444-8444-444444444444"})"), Value(nullptr));
  const auto f = fail("turn_get", R"({"id":"abc"})");
  EXPECT_EQ(f.code, "INVALID_UUID");
  EXPECT_EQ(f.message, "Invalid turn id: invalid length: expected length 32 for simple format, found 3");

  // A turn of another tree linked into this conversation is listed too.
  const auto other = new_conversation();
  const auto foreign = new_turn(other);
  {
    auto conn = pool_->get_connection();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(store::db::execute(conn->db(),
                                   "INSERT INTO conversation_turn_links (conversation_id, turn_id) VALUES (?1, ?2)",
                                   {store::db::sql_text(conv), store::db::sql_text(foreign)})
                    .has_value());
  }
  EXPECT_EQ(this->ids(ok_value("turn_get_for_conversation", fmt::format(R"({{"convId":"{}"}})", conv))),
            (std::vector<std::string>{ids[0], foreign, ids[1]}));
  EXPECT_EQ(ok_value("turn_get_for_conversation", R"({"convId":"44444444-4444-4444-8444-444444444444"})"),
            Value(support::json::Array{}));
}

TEST_F(TurnCommands, ThreadSkipsADeletedAncestorAndReportsAMissingTurn) {
  const auto conv = new_conversation();
  const auto ids = chain(conv, 6);
  ok_value("turn_delete", fmt::format(R"({{"id":"{}"}})", ids[3]));
  EXPECT_EQ(this->ids(thread(ids[5])), (std::vector<std::string>{ids[0], ids[1], ids[2], ids[4], ids[5]}));
  const auto f = fail("turn_get_thread", R"({"id":"44444444-4444-4444-8444-444444444444"})");
  EXPECT_EQ(f.message, "Failed to get thread: Not found: Turn 44444444-4444-4444-8444-444444444444");
}

TEST_F(TurnCommands, UpdatePayloadStoresTheCanonicalFormAndNothingElse) {
  const auto conv = new_conversation();
  const auto id = new_turn(conv);
  auto v = ok_value(
      "turn_update_payload",
      fmt::format(
          R"({{"id":"{}","payload":"{{\"data\":{{\"user\":{{\"text\":\"q\"}},\"assistant\":{{\"text\":\"a\"}}}},\"type\":\"turn\"}}"}})",
          id));
  EXPECT_EQ(column(id, "payload"), R"({"type":"turn","data":{"user":{"text":"q"},"assistant":{"text":"a"}}})");
  EXPECT_EQ(text(v, "assistantText"), "a");
  EXPECT_EQ(text(v, "status"), "awaiting_response");
  EXPECT_EQ(*v.find("version"), Value(0));
  // Awaiting turns are not indexed for search.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turns_fts"), "0");

  v = ok_value("turn_update_payload",
               fmt::format(R"({{"id":"{}","payload":"{{\"type\":\"system\",\"data\":{{\"text\":\"sys\"}}}}"}})", id));
  EXPECT_EQ(text(v, "nodeType"), "turn");  // the node type column stays
  EXPECT_EQ(text(v, "userText"), "sys");

  const auto before = column(id, "payload");
  auto f = fail("turn_update_payload", fmt::format(R"({{"id":"{}","payload":"{{\"type\":\"turn\"}}"}})", id));
  EXPECT_EQ(f.code, "INVALID_PAYLOAD");
  EXPECT_TRUE(f.message.starts_with("Invalid payload JSON: ")) << f.message;
  EXPECT_EQ(column(id, "payload"), before);
  f = fail(
      "turn_update_payload",
      R"({"id":"44444444-4444-4444-8444-444444444444","payload":"{\"type\":\"system\",\"data\":{\"text\":\"s\"}}"})");
  EXPECT_EQ(f.message, "Failed to update turn payload: Not found: Turn 44444444-4444-4444-8444-444444444444");
}

TEST_F(TurnCommands, ImportantFlagLeavesTheVersion) {
  const auto conv = new_conversation();
  const auto id = new_turn(conv);
  EXPECT_EQ(run("turn_set_important", fmt::format(R"({{"id":"{}","important":true}})", id)), testing::resolved("null"));
  EXPECT_EQ(column(id, "is_important"), "1");
  ok_value("turn_set_important", fmt::format(R"({{"id":"{}","important":false}})", id));
  EXPECT_EQ(column(id, "is_important"), "0");
  EXPECT_EQ(column(id, "version"), "0");
  const auto f = fail("turn_set_important", R"({"id":"44444444-4444-4444-8444-444444444444","important":true})");
  EXPECT_EQ(f.message, "Failed to set important flag: Not found: Turn 44444444-4444-4444-8444-444444444444");
}

TEST_F(TurnCommands, DeleteKeepsDescendantsAndDropsLinks) {
  const auto conv = new_conversation();
  const auto ids = chain(conv, 3);
  EXPECT_EQ(run("turn_delete", fmt::format(R"({{"id":"{}"}})", ids[1])), testing::resolved("null"));
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM conversation_turn_links WHERE turn_id = '{}'", ids[1])), "0");
  EXPECT_EQ(column(ids[2], "parent_id"), "NULL");
  EXPECT_EQ(column(ids[2], "path"), path_json(ids));
  EXPECT_EQ(this->ids(ok_value("turn_get_for_conversation", fmt::format(R"({{"convId":"{}"}})", conv))),
            (std::vector<std::string>{ids[0], ids[2]}));
  EXPECT_EQ(run("turn_delete", R"({"id":"44444444-4444-4444-8444-444444444444"})"), testing::resolved("null"));
}

}  // namespace
}  // namespace kestrin
