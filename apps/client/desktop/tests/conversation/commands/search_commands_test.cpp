// search_turns, search_turns_in_conversation, search_rule_libraries and
// search_rebuild_index through the dispatcher on a real database file.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "store_command_fixture.hpp"

namespace kestrin::testing {
namespace {

using Code = CommandErrorCode;
using support::json::Value;

class SearchCommands : public StoreCommandTest {
 protected:
  // The ids of a search's records, in order.
  std::vector<std::string> ids(std::string_view name, std::string_view arguments) {
    std::vector<std::string> out;
    const Value v = ok_value(name, arguments);
    if (const auto* a = v.if_array())
      for (const auto& rec : *a) out.push_back(std::string(text_of(rec, "id")));
    return out;
  }
  std::vector<std::string> turns(std::string_view query) {
    return ids("search_turns", fmt::format(R"({{"query":"{}"}})", query));
  }
  support::Uuid add_library(std::string_view name, std::string_view description, std::string_view status = "active",
                            std::string_view workspace = "00000000-0000-4000-8000-0000000000aa") {
    const auto id = support::Uuid::v4();
    using namespace store::db;
    exec(
        "INSERT INTO rule_libraries (id, workspace_id, owner_user_id, name, description, version, status, "
        "created_at, updated_at) VALUES (?1, ?2, ?2, ?3, ?4, '1.0', ?5, '2024-01-01T00:00:00+00:00', "
        "'2024-01-01T00:00:00+00:00')",
        {sql_uuid(id), sql_text(workspace), sql_text(name), sql_text(description), sql_text(status)});
    return id;
  }
};

TEST_F(SearchCommands, FindsTurnsByStemmedTermsBestFirstAsTurnRecords) {
  const auto a = add_turn(std::nullopt, turn_payload("Running late", "the dog runs"));
  const auto b = add_turn(std::nullopt, turn_payload("a quiet afternoon", "run"));
  add_turn(std::nullopt, turn_payload("nothing to see"));
  const auto found = turns("run");
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            (std::set<std::string>{a.id.to_string(), b.id.to_string()}));
  // The record, not the index: the full TurnDto.
  const Value v = ok_value("search_turns", R"({"query":"afternoon"})");
  ASSERT_EQ(v.if_array()->size(), 1u);
  const Value& rec = (*v.if_array())[0];
  EXPECT_EQ(text_of(rec, "userText"), "a quiet afternoon");
  EXPECT_EQ(text_of(rec, "assistantText"), "run");
  EXPECT_EQ(text_of(rec, "nodeType"), "turn");
}

TEST_F(SearchCommands, LimitCountsHitsAndDefaultsToFifty) {
  for (int i = 0; i < 55; ++i) add_turn(std::nullopt, turn_payload("apple pie " + std::to_string(i)));
  EXPECT_EQ(ids("search_turns", R"({"query":"apple"})").size(), 50u);
  EXPECT_EQ(ids("search_turns", R"({"query":"apple","limit":null})").size(), 50u);
  EXPECT_EQ(ids("search_turns", R"({"query":"apple","limit":0})").size(), 0u);
  EXPECT_EQ(ids("search_turns", R"({"query":"apple","limit":3})").size(), 3u);
  EXPECT_EQ(ids("search_turns", R"({"query":"apple","limit":100})").size(), 55u);
  EXPECT_FALSE(run("search_turns", R"({"query":"apple","limit":-1})").ok);
}

TEST_F(SearchCommands, DeletedTurnsAndClearedStoresLeaveNoStaleText) {
  const auto conv = add_conversation();
  const auto gone = add_turn(std::nullopt, turn_payload("zebra crossing"));
  const auto kept = add_turn(std::nullopt, turn_payload("zebra stripes"));
  link(conv, gone.id);
  link(conv, kept.id);
  exec("DELETE FROM conversation_turns WHERE id = ?1", {store::db::sql_uuid(gone.id)});
  // A later turn may take the freed row id: it must not come back under the old text.
  const auto later = add_turn(std::nullopt, turn_payload("giraffe"));
  EXPECT_EQ(turns("zebra"), std::vector<std::string>{kept.id.to_string()});
  EXPECT_EQ(turns("crossing"), std::vector<std::string>{});
  EXPECT_EQ(turns("giraffe"), std::vector<std::string>{later.id.to_string()});
  EXPECT_EQ(ids("search_turns_in_conversation", fmt::format(R"({{"convId":"{}","query":"zebra"}})", conv)),
            std::vector<std::string>{kept.id.to_string()});

  // Every conversation and turn cleared away.
  exec("DELETE FROM conversation_turn_links");
  exec("DELETE FROM conversations");
  exec("DELETE FROM conversation_turns");
  EXPECT_EQ(turns("zebra"), std::vector<std::string>{});
  EXPECT_EQ(turns("giraffe"), std::vector<std::string>{});
  const auto fresh = add_turn(std::nullopt, turn_payload("fresh start"));
  EXPECT_EQ(turns("zebra OR giraffe OR fresh"), std::vector<std::string>{fresh.id.to_string()});
}

TEST_F(SearchCommands, InConversationSearchesOnlyItsLinkedTurnsWhateverItsStatus) {
  const auto conv = add_conversation();
  const auto other = add_conversation();
  const auto mine = add_turn(std::nullopt, turn_payload("shared word"));
  const auto theirs = add_turn(std::nullopt, turn_payload("shared word"));
  link(conv, mine.id);
  link(other, theirs.id);
  exec("UPDATE conversations SET status = 'deleted' WHERE id = ?1", {store::db::sql_uuid(conv)});
  std::string upper = conv.to_string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ids("search_turns_in_conversation", fmt::format(R"({{"convId":"{{{}}}","query":"shared"}})", upper)),
            std::vector<std::string>{mine.id.to_string()});
  EXPECT_EQ(turns("shared").size(), 2u);
  EXPECT_EQ(
      run("search_turns_in_conversation", R"({"convId":"abcd","query":"shared"})"),
      failed(Code::InvalidUuid, "Invalid conv_id: invalid length: expected length 32 for simple format, found 4"));
}

TEST_F(SearchCommands, OnlyCompleteAndStreamingTurnsAreIndexedAndRebuildRestoresThatSet) {
  const auto waiting = add_turn(std::nullopt, turn_payload("pending question"), "awaiting_response");
  const auto failed_turn = add_turn(std::nullopt, turn_payload("broken question"), "complete");
  EXPECT_EQ(turns("question"), std::vector<std::string>{failed_turn.id.to_string()});
  exec("UPDATE conversation_turns SET status = 'failed' WHERE id = ?1", {store::db::sql_uuid(failed_turn.id)});
  EXPECT_EQ(turns("question"), std::vector<std::string>{});
  // Finalised without a payload change: found only after a rebuild.
  exec("UPDATE conversation_turns SET status = 'complete' WHERE id = ?1", {store::db::sql_uuid(waiting.id)});
  EXPECT_EQ(turns("question"), std::vector<std::string>{});
  EXPECT_EQ(ok("search_rebuild_index"), "null");
  EXPECT_EQ(turns("question"), std::vector<std::string>{waiting.id.to_string()});
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_turns_fts"), 1);
}

TEST_F(SearchCommands, RuleLibrariesOfOneOrEveryWorkspaceOnlyWhileActive) {
  const auto ws = "00000000-0000-4000-8000-0000000000bb";
  const auto here = add_library("Style guide", "how we write", "active", ws);
  const auto elsewhere = add_library("Style rules", "elsewhere");
  const auto archived = add_library("Style archive", "old", "archived");
  EXPECT_EQ(ids("search_rule_libraries", R"({"query":"style"})").size(), 2u);
  EXPECT_EQ(ids("search_rule_libraries", fmt::format(R"({{"query":"style","workspaceId":"{}"}})", ws)),
            std::vector<std::string>{here.to_string()});
  EXPECT_EQ(ids("search_rule_libraries", R"({"query":"style","workspaceId":null})").size(), 2u);
  EXPECT_EQ(
      run("search_rule_libraries", R"({"query":"style","workspaceId":""})"),
      failed(Code::InvalidUuid, "Invalid workspace_id: invalid length: expected length 32 for simple format, found 0"));
  // Reactivated: found again.
  exec("UPDATE rule_libraries SET status = 'active' WHERE id = ?1", {store::db::sql_uuid(archived)});
  EXPECT_EQ(ids("search_rule_libraries", R"({"query":"archive"})"), std::vector<std::string>{archived.to_string()});
  const Value v = ok_value("search_rule_libraries", R"({"query":"elsewhere"})");
  ASSERT_EQ(v.if_array()->size(), 1u);
  EXPECT_EQ(text_of((*v.if_array())[0], "name"), "Style rules");
  EXPECT_EQ(text_of((*v.if_array())[0], "id"), elsewhere.to_string());
}

TEST_F(SearchCommands, AnInvalidQueryIsADatabaseError) {
  add_turn(std::nullopt, turn_payload("text"));
  EXPECT_EQ(run("search_turns", R"({"query":"\""})"),
            failed(Code::DatabaseError, "Failed to search turns: Database error: unterminated string"));
  EXPECT_EQ(run("search_rule_libraries", R"({"query":"\""})"),
            failed(Code::DatabaseError, "Failed to search rule libraries: Database error: unterminated string"));
  const auto r =
      run("search_turns_in_conversation", fmt::format(R"({{"convId":"{}","query":"text AND"}})", support::Uuid::v4()));
  EXPECT_TRUE(r.json.starts_with(
      R"("{\"code\":\"DATABASE_ERROR\",\"message\":\"Failed to search turns in conversation: Database error: fts5: syntax error near)"))
      << r.json;
}

TEST_F(SearchCommands, AnExhaustedPoolFailsEverySearchWithItsLeadIn) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"search_turns", R"({"query":"a"})"},
      {"search_turns_in_conversation", fmt::format(R"({{"convId":"{}","query":"a"}})", support::Uuid::v4())},
      {"search_rule_libraries", R"({"query":"a"})"},
      {"search_rebuild_index", "{}"},
  };
  const char* leads[] = {"Failed to search turns", "Failed to search turns in conversation",
                         "Failed to search rule libraries", "Failed to rebuild search indexes"};
  std::vector<InvokeResponse> answers;
  {
    auto held = exhaust_pool();
    answers = run_together(calls);
  }
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(answers[i], failed(Code::DatabaseError, fmt::format("{}: {}", leads[i], kPoolTimeout))) << calls[i].first;
}

}  // namespace
}  // namespace kestrin::testing
