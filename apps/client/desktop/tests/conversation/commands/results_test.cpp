// The result records: key order, nulls for absent values, the one time form,
// and the preview of a conversation's last turn.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "kestrin/conversation/commands/results.hpp"
#include "store/model/l3_document.hpp"

namespace kestrin {
namespace {

using support::json::to_text;

support::Uuid id(std::string_view text) {
  return *support::Uuid::parse(text);
}

support::UtcTime at(std::string_view text) {
  return *support::parse_rfc3339(text);
}

store::CNode turn_node(std::optional<std::string> user, std::optional<store::AssistantContent> assistant = {}) {
  store::CNode n;
  n.id = id("00000000-0000-4000-8000-000000000001");
  n.created_at = at("2024-05-01T10:00:00Z");
  store::TurnPayload p;
  p.user.text = std::move(user);
  p.assistant = std::move(assistant);
  n.payload = store::NodePayload(std::move(p));
  return n;
}

store::Conversation conversation() {
  store::Conversation c;
  c.id = id("AAAAAAAA-0000-4000-8000-000000000001");
  c.workspace_id = id("bbbbbbbb-0000-4000-8000-000000000002");
  c.owner_user_id = id("cccccccc-0000-4000-8000-000000000003");
  c.created_at = at("2024-05-01T10:00:00.000Z");
  c.updated_at = at("2024-05-01T10:00:00.120+02:00");
  return c;
}

TEST(Results, ConversationKeysInOrderWithNullsAndOneTimeForm) {
  auto c = conversation();
  EXPECT_EQ(to_text(conversation_to_dto(c)),
            R"({"id":"aaaaaaaa-0000-4000-8000-000000000001","workspaceId":"bbbbbbbb-0000-4000-8000-000000000002",)"
            R"("ownerId":"cccccccc-0000-4000-8000-000000000003","title":null,"status":"active","parentChatId":null,)"
            R"("branchLevel":0,"createdAt":"2024-05-01T10:00:00+00:00","updatedAt":"2024-05-01T08:00:00.120+00:00"})");
  c.title = "";
  c.status = store::ChatStatus::Deleted;
  c.parent_chat_id = c.workspace_id;
  c.branch_level = 2;
  const auto dto = conversation_to_dto(c);
  EXPECT_EQ(dto.title, "");
  EXPECT_EQ(dto.status, "deleted");
  EXPECT_EQ(dto.parent_chat_id, "bbbbbbbb-0000-4000-8000-000000000002");
  EXPECT_EQ(dto.branch_level, 2);
}

TEST(Results, SummaryCountsTurnsAndPreviewsTheLastOne) {
  const auto c = conversation();
  EXPECT_EQ(to_text(conversation_summary_from(c, {})),
            R"({"id":"aaaaaaaa-0000-4000-8000-000000000001","title":null,"status":"active","turnCount":0,)"
            R"("lastTurnPreview":null,"createdAt":"2024-05-01T10:00:00+00:00",)"
            R"("updatedAt":"2024-05-01T08:00:00.120+00:00"})");

  store::AssistantContent answer;
  answer.text = "answer";
  std::vector<store::CNode> turns{turn_node("first", answer), turn_node("  hello \n")};
  auto s = conversation_summary_from(c, turns);
  EXPECT_EQ(s.turn_count, 2);
  EXPECT_EQ(s.last_turn_preview, "hello");  // no assistant content: the user text, trimmed

  answer.text = "";
  turns.back() = turn_node("user text", answer);
  EXPECT_EQ(conversation_summary_from(c, turns).last_turn_preview, "");  // an empty answer is still the answer

  turns.back() = turn_node(std::nullopt, store::AssistantContent{});
  EXPECT_EQ(conversation_summary_from(c, turns).last_turn_preview, std::nullopt);

  turns.back().payload = store::NodePayload(store::SystemPayload{" system says ", std::nullopt});
  EXPECT_EQ(conversation_summary_from(c, turns).last_turn_preview, "system says");
}

TEST(Results, PreviewCutsLongTextAtTheLastSpaceBeforeByte100) {
  const std::string hundred(100, 'a');
  EXPECT_EQ(preview_text(hundred), hundred);  // exactly 100 bytes: whole, no "..."

  std::string words;  // "word000 word001 ..." 8 bytes per word
  for (int i = 0; words.size() < 250; ++i) words += fmt::format("word{:03} ", i);
  words.resize(250);
  // Bytes 0..99 hold 12 whole words and "word" of the 13th; the last space
  // in them is at byte 95.
  EXPECT_EQ(preview_text(words), words.substr(0, 95) + "...");

  // No space in the first 100 bytes: the cut stays at 100.
  EXPECT_EQ(preview_text(std::string(150, 'x')), std::string(100, 'x') + "...");

  // A character that straddles byte 100 is not split: 99 bytes then "é"
  // (2 bytes) ends the kept part before it.
  const std::string straddle = std::string(99, 'b') + "\xC3\xA9" + std::string(20, 'c');
  EXPECT_EQ(preview_text(straddle), std::string(99, 'b') + "...");

  // Unicode white space (no-break space, ideographic space) is trimmed too.
  EXPECT_EQ(preview_text("\xC2\xA0\xE3\x80\x80 hi\xE2\x80\x83"), "hi");
  EXPECT_EQ(preview_text(" \t\n"), "");
}

TEST(Results, TurnOfATurnPayload) {
  store::AssistantContent answer;
  answer.text = "the answer";
  answer.l3_content = *store::l3_document_from_str(R"({"nodes":[],"version":1})");
  auto n = turn_node("question", answer);
  n.parent_id = id("00000000-0000-4000-8000-0000000000FF");
  n.status = store::NodeStatus::awaiting_response;
  n.version = 7;
  n.depth = 3;
  n.is_important = true;
  auto* turn = n.payload.turn();
  turn->user.attachments.push_back(store::AttachmentRef{id("00000000-0000-4000-8000-0000000000a1"), "a.pdf",
                                                        "application/pdf", std::nullopt, std::nullopt});
  store::ContextChunkRef chunk;
  chunk.chunk_id = id("00000000-0000-4000-8000-0000000000c1");
  chunk.title = "T";
  chunk.relevance_score = std::numeric_limits<float>::quiet_NaN();
  turn->user.context_chunks.push_back(chunk);
  chunk.relevance_score = 0.1f;
  chunk.title.reset();
  turn->user.context_chunks.push_back(chunk);

  EXPECT_EQ(to_text(turn_to_dto(n)),
            R"({"id":"00000000-0000-4000-8000-000000000001","parentId":"00000000-0000-4000-8000-0000000000ff",)"
            R"("nodeType":"turn","status":"awaiting_response","version":7,"depth":3,"userText":"question",)"
            R"("assistantText":"the answer","l3Content":"{\"version\":1,\"nodes\":[]}",)"
            R"("attachments":[{"id":"00000000-0000-4000-8000-0000000000a1","filename":"a.pdf",)"
            R"("mimeType":"application/pdf","sizeBytes":null}],)"
            R"("contextChunks":[{"chunkId":"00000000-0000-4000-8000-0000000000c1","title":"T","source":null,)"
            R"("appName":null,"chunkType":null,"relevanceScore":null},)"
            R"({"chunkId":"00000000-0000-4000-8000-0000000000c1","title":null,"source":null,"appName":null,)"
            R"("chunkType":null,"relevanceScore":0.1}],"isImportant":true,"createdAt":"2024-05-01T10:00:00+00:00"})");
}

TEST(Results, TurnOfASystemPayload) {
  auto n = turn_node("x");
  n.node_type = store::NodeType::system;
  n.payload = store::NodePayload(store::SystemPayload{"be brief", std::nullopt});
  EXPECT_EQ(to_text(turn_to_dto(n)),
            R"({"id":"00000000-0000-4000-8000-000000000001","parentId":null,"nodeType":"system",)"
            R"("status":"complete","version":0,"depth":0,"userText":"be brief","assistantText":null,)"
            R"("l3Content":null,"attachments":[],"contextChunks":[],"isImportant":false,)"
            R"("createdAt":"2024-05-01T10:00:00+00:00"})");
}

TEST(Results, LibraryWorkspaceUserAndExclusionRecords) {
  store::RuleLibrary lib;
  lib.id = id("00000000-0000-4000-8000-000000000011");
  lib.workspace_id = lib.id;
  lib.owner_user_id = lib.id;
  lib.name = "Rules";
  lib.version = "1.0";
  lib.status = store::RulesetStatus::Archived;
  lib.created_at = lib.updated_at = at("2024-01-02T03:04:05.5Z");
  EXPECT_EQ(to_text(rule_library_to_dto(lib)),
            R"({"id":"00000000-0000-4000-8000-000000000011","workspaceId":"00000000-0000-4000-8000-000000000011",)"
            R"("ownerId":"00000000-0000-4000-8000-000000000011","name":"Rules","description":null,"version":"1.0",)"
            R"("status":"archived","createdAt":"2024-01-02T03:04:05.500+00:00",)"
            R"("updatedAt":"2024-01-02T03:04:05.500+00:00"})");

  store::Workspace ws;
  ws.id = lib.id;
  ws.name = "W";
  ws.settings.require_ruleset = true;
  EXPECT_EQ(to_text(workspace_to_dto(ws)),
            R"({"id":"00000000-0000-4000-8000-000000000011","name":"W","slug":null,"avatarUrl":null,)"
            R"("settings":{"defaultModelId":null,"allowPublicChats":false,"requireRuleset":true},)"
            R"("createdAt":"1970-01-01T00:00:00+00:00","updatedAt":"1970-01-01T00:00:00+00:00",)"
            R"("syncedAt":"1970-01-01T00:00:00+00:00"})");

  store::User user;
  user.id = lib.id;
  user.email = "a@b.c";
  user.status = store::UserStatus::Suspended;
  EXPECT_EQ(to_text(user_to_dto(user)),
            R"({"id":"00000000-0000-4000-8000-000000000011","email":"a@b.c","displayName":null,"avatarUrl":null,)"
            R"("status":"suspended","createdAt":"1970-01-01T00:00:00+00:00",)"
            R"("updatedAt":"1970-01-01T00:00:00+00:00","syncedAt":"1970-01-01T00:00:00+00:00"})");

  EXPECT_EQ(to_text(exclusion_to_dto(lib.id, "app_path", "/Applications/X.app", at("2024-01-01T00:00:00Z"))),
            R"({"id":"00000000-0000-4000-8000-000000000011","exclusionType":"app_path",)"
            R"("pattern":"/Applications/X.app","createdAt":"2024-01-01T00:00:00+00:00"})");
}

}  // namespace
}  // namespace kestrin
