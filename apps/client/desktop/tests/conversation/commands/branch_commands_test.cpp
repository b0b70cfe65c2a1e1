// Branches and lineage through the dispatcher: the thread a branch shares,
// the three-level limit, the refusals (which create nothing), the listing of
// direct branches and the chain from the top conversation down.

#include "store_command_fixture.hpp"

namespace kestrin {
namespace {

using support::json::Value;

class BranchCommands : public testing::StoreCommandTest {
 protected:
  Value branch(std::string_view source, std::string_view turn, std::string_view title = "null") {
    return ok_value("conv_branch",
                    fmt::format(R"({{"sourceConvId":"{}","branchAtTurnId":"{}","title":{}}})", source, turn, title));
  }
  testing::Failure branch_fails(std::string_view source, std::string_view turn) {
    return fail("conv_branch", fmt::format(R"({{"sourceConvId":"{}","branchAtTurnId":"{}"}})", source, turn));
  }
  std::vector<std::string> turns_of(std::string_view conv) {
    return ids(ok_value("turn_get_for_conversation", fmt::format(R"({{"convId":"{}"}})", conv)));
  }
  // A complete chain of `count` turns.
  std::vector<std::string> complete_chain(std::string_view conv, std::size_t count) {
    auto ids = chain(conv, count);
    for (const auto& t : ids) set_status(t, "complete");
    return ids;
  }
  std::string count_conversations() { return scalar("SELECT COUNT(*) FROM conversations"); }
};

TEST_F(BranchCommands, BranchSharesTheThreadDownToTheBranchTurn) {
  const auto source = new_conversation(R"("source")");
  const auto turns = complete_chain(source, 3);
  const auto sibling = new_turn(source, turns[0], "sibling");
  set_status(sibling, "complete");

  const auto b = branch(source, turns[1]);
  EXPECT_EQ(*b.find("branchLevel"), Value(1));
  EXPECT_EQ(text(b, "parentChatId"), source);
  EXPECT_EQ(text(b, "ownerId"), kOwner);
  EXPECT_EQ(text(b, "workspaceId"), kWorkspace);
  EXPECT_EQ(text(b, "status"), "active");
  EXPECT_EQ(*b.find("title"), Value(nullptr));  // the source's title is not taken over
  EXPECT_EQ(turns_of(text(b, "id")), (std::vector<std::string>{turns[0], turns[1]}));
  // Shared, not copied.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turns"), "4");

  const auto at_root = branch(source, turns[0], R"("mine")");
  EXPECT_EQ(text(at_root, "title"), "mine");
  EXPECT_EQ(turns_of(text(at_root, "id")), std::vector<std::string>{turns[0]});
}

TEST_F(BranchCommands, DeepThreadIsLinkedFromTheTopNotOnlyTheKeptPath) {
  const auto source = new_conversation();
  const auto turns = complete_chain(source, 13);
  const auto b = branch(source, turns[12]);
  EXPECT_EQ(turns_of(text(b, "id")), turns);
}

TEST_F(BranchCommands, LevelsStopAtTwo) {
  const auto top = new_conversation();
  const auto t = complete_chain(top, 1);
  const auto level1 = text(branch(top, t[0]), "id");
  const auto level2 = branch(level1, t[0]);
  EXPECT_EQ(*level2.find("branchLevel"), Value(2));
  const auto before = count_conversations();
  // The level is checked first, even when the turn does not exist.
  for (std::string_view turn : {std::string_view(t[0]), std::string_view("44444444-4444-4444-8444-444444444444")}) {
    const auto f = branch_fails(text(level2, "id"), turn);
    EXPECT_EQ(f.code, "DATABASE_ERROR");
    EXPECT_EQ(f.message,
              "Failed to create branch: Invalid operation: Cannot branch conversation at max branch level (2). Max "
              "allowed is 2.");
  }
  EXPECT_EQ(count_conversations(), before);
}

TEST_F(BranchCommands, RefusalsNameTheirCauseAndCreateNothing) {
  const auto source = new_conversation();
  const auto other = new_conversation();
  const auto turns = chain(source, 2);
  set_status(turns[0], "complete");  // turns[1] stays awaiting_response
  const auto foreign = complete_chain(other, 1)[0];
  const std::string before = count_conversations();

  auto f = branch_fails(source, foreign);
  EXPECT_EQ(f.message,
            fmt::format("Failed to create branch: Invalid operation: Turn {} is not linked to conversation {}", foreign,
                        source));
  set_status(turns[1], "streaming");
  f = branch_fails(source, turns[1]);
  EXPECT_EQ(f.message,
            "Failed to create branch: Invalid operation: Cannot branch from turn with status 'Streaming'. Turn must be "
            "Complete.");
  f = branch_fails("44444444-4444-4444-8444-444444444444", turns[0]);
  EXPECT_EQ(f.message, "Failed to create branch: Not found: Conversation 44444444-4444-4444-8444-444444444444");
  f = branch_fails(source, "44444444-4444-4444-8444-444444444444");
  EXPECT_EQ(f.message, "Failed to create branch: Not found: Turn 44444444-4444-4444-8444-444444444444");
  f = branch_fails("nope", turns[0]);
  EXPECT_EQ(f.code, "INVALID_UUID");
  EXPECT_TRUE(f.message.starts_with("Invalid source_conv_id: ")) << f.message;
  f = branch_fails(source, "nope");
  EXPECT_TRUE(f.message.starts_with("Invalid branch_at_turn_id: ")) << f.message;

  EXPECT_EQ(count_conversations(), before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turn_links"), "3");
}

TEST_F(BranchCommands, DeletedOrArchivedSourceCanBeBranched) {
  const auto source = new_conversation();
  const auto t = complete_chain(source, 1);
  ok_value("conv_delete", fmt::format(R"({{"id":"{}"}})", source));
  EXPECT_EQ(text(branch(source, t[0]), "status"), "active");
}

TEST_F(BranchCommands, ListingShowsDirectLiveBranchesOldestFirst) {
  const auto top = new_conversation();
  const auto t = complete_chain(top, 1);
  const auto list = [&](std::string_view id) {
    return ids(ok_value("conv_list_branches", fmt::format(R"({{"id":"{}"}})", id)));
  };
  EXPECT_EQ(list(top), std::vector<std::string>{});
  EXPECT_EQ(list("44444444-4444-4444-8444-444444444444"), std::vector<std::string>{});

  const auto first = text(branch(top, t[0]), "id");
  const auto second = text(branch(top, t[0]), "id");
  const auto third = text(branch(top, t[0]), "id");
  branch(first, t[0]);  // a grandchild, not listed under top
  ok_value("conv_delete", fmt::format(R"({{"id":"{}"}})", third));
  ok_value("conv_delete", fmt::format(R"({{"id":"{}"}})", top));  // a deleted parent still lists its branches
  const auto summaries = ok_value("conv_list_branches", fmt::format(R"({{"id":"{}"}})", top));
  EXPECT_EQ(ids(summaries), (std::vector<std::string>{first, second}));
  EXPECT_EQ(*summaries.if_array()->front().find("turnCount"), Value(1));
  EXPECT_EQ(fail("conv_list_branches", R"({"id":""})").code, "INVALID_UUID");
}

TEST_F(BranchCommands, LineageRunsFromTheTopDown) {
  const auto top = new_conversation();
  const auto t = complete_chain(top, 1);
  const auto level1 = text(branch(top, t[0]), "id");
  const auto level2 = text(branch(level1, t[0]), "id");
  const auto lineage = [&](std::string_view id) {
    return ids(ok_value("conv_get_lineage", fmt::format(R"({{"id":"{}"}})", id)));
  };
  EXPECT_EQ(lineage(top), std::vector<std::string>{top});
  ok_value("conv_delete", fmt::format(R"({{"id":"{}"}})", level1));
  EXPECT_EQ(lineage(level2), (std::vector<std::string>{top, level1, level2}));

  const auto f = fail("conv_get_lineage", R"({"id":"44444444-4444-4444-8444-444444444444"})");
  EXPECT_EQ(f.code, "DATABASE_ERROR");
  EXPECT_EQ(f.message, "Failed to get lineage: Not found: Conversation 44444444-4444-4444-8444-444444444444");
}

// A damaged file whose parent chain loops back is refused, not walked for ever.
TEST_F(BranchCommands, LineageRefusesAParentChainThatLoops) {
  const auto top = new_conversation();
  const auto t = complete_chain(top, 1);
  const auto level1 = text(branch(top, t[0]), "id");
  exec("UPDATE conversations SET parent_chat_id = ?1 WHERE id = ?2",
       {store::db::sql_text(level1), store::db::sql_text(top)});
  for (const auto& start : {top, level1}) {
    const auto f = fail("conv_get_lineage", fmt::format(R"({{"id":"{}"}})", start));
    EXPECT_EQ(f.code, "DATABASE_ERROR");
    EXPECT_NE(f.message.find("loops back"), std::string::npos) << f.message;
  }
}

}  // namespace
}  // namespace kestrin
