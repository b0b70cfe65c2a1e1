// turn_link_add, turn_link_remove, turn_link_is_linked and turn_link_copy
// through the dispatcher on a real database file.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store_command_fixture.hpp"

namespace kestrin::testing {
namespace {

using Code = CommandErrorCode;

class TurnLinkCommands : public StoreCommandTest {
 protected:
  std::string pair(const support::Uuid& conv, const support::Uuid& turn) {
    return fmt::format(R"({{"convId":"{}","turnId":"{}"}})", conv, turn);
  }
  std::string copy_args(const support::Uuid& source, const support::Uuid& target, const support::Uuid& up_to) {
    return fmt::format(R"({{"sourceConvId":"{}","targetConvId":"{}","upToTurnId":"{}"}})", source, target, up_to);
  }
  std::int64_t links_of(const support::Uuid& conv) {
    return count("SELECT COUNT(*) FROM conversation_turn_links WHERE conversation_id = ?1",
                 {store::db::sql_uuid(conv)});
  }
};

TEST_F(TurnLinkCommands, AddIsIdempotentAndKeepsTheFirstTime) {
  const auto conv = add_conversation();
  const auto turn = add_turn(std::nullopt).id;
  EXPECT_EQ(ok("turn_link_is_linked", pair(conv, turn)), "false");
  EXPECT_EQ(ok("turn_link_add", pair(conv, turn)), "null");
  exec("UPDATE conversation_turn_links SET added_at = 'first'");
  EXPECT_EQ(ok("turn_link_add", pair(conv, turn)), "null");
  EXPECT_EQ(links_of(conv), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_turn_links WHERE added_at = 'first'"), 1);
  EXPECT_EQ(ok("turn_link_is_linked", pair(conv, turn)), "true");
}

TEST_F(TurnLinkCommands, AddOfAnUnknownTurnOrConversationIsRefusedByTheForeignKeys) {
  const auto conv = add_conversation();
  const auto turn = add_turn(std::nullopt).id;
  const auto nothing = support::Uuid::v4();
  for (const auto& arguments : {pair(conv, nothing), pair(nothing, turn)}) {
    EXPECT_EQ(run("turn_link_add", arguments),
              failed(Code::DatabaseError, "Failed to add turn link: Database error: FOREIGN KEY constraint failed"));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_turn_links"), 0);
}

TEST_F(TurnLinkCommands, RemoveKeepsTheTurnAndSucceedsWithoutALink) {
  const auto conv = add_conversation();
  const auto turn = add_turn(std::nullopt).id;
  link(conv, turn);
  EXPECT_EQ(ok("turn_link_remove", pair(conv, turn)), "null");
  EXPECT_EQ(ok("turn_link_remove", pair(conv, turn)), "null");
  EXPECT_EQ(ok("turn_link_is_linked", pair(conv, turn)), "false");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_turns WHERE id = ?1", {store::db::sql_uuid(turn)}), 1);
  // Ids that name nothing are no error either.
  EXPECT_EQ(ok("turn_link_is_linked", pair(support::Uuid::v4(), support::Uuid::v4())), "false");
}

TEST_F(TurnLinkCommands, IdsAreCheckedInOrderBeforeTheStore) {
  const std::string good = support::Uuid::v4().to_string();
  for (const char* name : {"turn_link_add", "turn_link_remove", "turn_link_is_linked"}) {
    EXPECT_EQ(
        run(name, fmt::format(R"({{"convId":"a","turnId":"b"}})")),
        failed(Code::InvalidUuid, "Invalid conv_id: invalid length: expected length 32 for simple format, found 1"))
        << name;
    EXPECT_EQ(
        run(name, fmt::format(R"({{"convId":"{}","turnId":""}})", good)),
        failed(Code::InvalidUuid, "Invalid turn_id: invalid length: expected length 32 for simple format, found 0"))
        << name;
  }
  // A bad target is reported even when the turn id is bad too.
  EXPECT_EQ(run("turn_link_copy", fmt::format(R"({{"sourceConvId":"{}","targetConvId":"ab","upToTurnId":"c"}})", good)),
            failed(Code::InvalidUuid,
                   "Invalid target_conv_id: invalid length: expected length 32 for simple format, found 2"));
  EXPECT_EQ(run("turn_link_copy", R"({"sourceConvId":"","targetConvId":"ab","upToTurnId":"c"})"),
            failed(Code::InvalidUuid,
                   "Invalid source_conv_id: invalid length: expected length 32 for simple format, found 0"));
  EXPECT_EQ(
      run("turn_link_copy", fmt::format(R"({{"sourceConvId":"{0}","targetConvId":"{0}","upToTurnId":"c"}})", good)),
      failed(Code::InvalidUuid,
             "Invalid up_to_turn_id: invalid length: expected length 32 for simple format, found 1"));
}

TEST_F(TurnLinkCommands, AnyAcceptedIdFormMatchesTheStoredLowerCaseIds) {
  const auto conv = add_conversation();
  const auto turn = add_turn(std::nullopt).id;
  std::string upper = conv.to_string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ok("turn_link_add", fmt::format(R"({{"convId":"{}","turnId":"{{{}}}"}})", upper, turn)), "null");
  EXPECT_EQ(ok("turn_link_is_linked", fmt::format(R"({{"convId":"urn:uuid:{}","turnId":"{}"}})", conv, turn.simple())),
            "true");
}

TEST_F(TurnLinkCommands, CopyLinksTheThreadTurnsThatTheSourceHasAndCountsThem) {
  const auto source = add_conversation();
  const auto target = add_conversation();
  const auto chain = add_chain(5);
  // Turns 0, 2 and 4 are linked to the source: the gap does not end the walk.
  for (std::size_t i : {0u, 2u, 4u}) link(source, chain[i].id);
  EXPECT_EQ(ok("turn_link_copy", copy_args(source, target, chain[4].id)), "3");
  EXPECT_EQ(links_of(target), 3);
  for (std::size_t i = 0; i < chain.size(); ++i)
    EXPECT_EQ(ok("turn_link_is_linked", pair(target, chain[i].id)), i % 2 == 0 ? "true" : "false") << i;
  // Again: nothing new, the same count.
  EXPECT_EQ(ok("turn_link_copy", copy_args(source, target, chain[4].id)), "3");
  EXPECT_EQ(links_of(target), 3);
  // Only the thread down to the given turn is walked.
  const auto other = add_conversation();
  EXPECT_EQ(ok("turn_link_copy", copy_args(source, other, chain[1].id)), "1");
  // Source and target the same: counts, changes nothing.
  EXPECT_EQ(ok("turn_link_copy", copy_args(source, source, chain[4].id)), "3");
  EXPECT_EQ(links_of(source), 3);
}

TEST_F(TurnLinkCommands, CopyWalksDeepThreadsPastTheBoundedPath) {
  const auto source = add_conversation();
  const auto target = add_conversation();
  const auto chain = add_chain(13);  // depths 0 to 12
  ASSERT_TRUE(chain[12].root_id.has_value());
  for (const auto& t : chain) link(source, t.id);
  for (std::size_t depth : {9u, 10u, 12u}) {
    const auto fresh = add_conversation();
    EXPECT_EQ(ok("turn_link_copy", copy_args(source, fresh, chain[depth].id)), std::to_string(depth + 1)) << depth;
  }
  EXPECT_EQ(ok("turn_link_copy", copy_args(source, target, chain[0].id)), "1");
}

TEST_F(TurnLinkCommands, CopyFailures) {
  const auto source = add_conversation();
  const auto turn = add_turn(std::nullopt).id;
  const auto missing = support::Uuid::v4();
  EXPECT_EQ(run("turn_link_copy", copy_args(source, add_conversation(), missing)),
            failed(Code::DatabaseError, fmt::format("Failed to copy turn links: Not found: Turn {}", missing)));
  // A source without links never touches the target, even one that does not exist.
  EXPECT_EQ(ok("turn_link_copy", copy_args(source, missing, turn)), "0");
  link(source, turn);
  EXPECT_EQ(run("turn_link_copy", copy_args(source, missing, turn)),
            failed(Code::DatabaseError, "Failed to copy turn links: Database error: FOREIGN KEY constraint failed"));
}

TEST_F(TurnLinkCommands, AnExhaustedPoolIsReportedWithTheLeadIn) {
  auto held = exhaust_pool();
  auto r = run("turn_link_add", pair(support::Uuid::v4(), support::Uuid::v4()));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.json.find(R"(\"message\":\"Failed to add turn link: Connection pool error: )"), std::string::npos)
      << r.json;
  EXPECT_NE(r.json.find(R"(\"code\":\"DATABASE_ERROR\")"), std::string::npos) << r.json;
}

}  // namespace
}  // namespace kestrin::testing
