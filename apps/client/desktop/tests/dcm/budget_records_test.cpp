// The pure parts of context building: the prompt cut and the shedding order,
// the review records and their titles, the retrieval errors' texts, the query
// hash and the classification of retrieved chunks.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrin/dcm/budget.hpp"
#include "kestrin/dcm/builder.hpp"
#include "kestrin/dcm/records.hpp"
#include "kestrin/sync/coordinator.hpp"
#include "support/crypto.hpp"

namespace kestrin {
namespace {

ContextItem item(std::string id, double score, std::int32_t tokens,
                 std::optional<ContentSourceType> kind = std::nullopt) {
  ContextItem i = new_context_item(std::move(id), "text", score);
  i.token_count = tokens;
  i.kind = kind;
  return i;
}

TEST(DcmPromptCut, CutsOnlyWhatTheBudgetCannotHoldAtACharacterBoundary) {
  struct Case {
    std::size_t max;
    std::string prompt;
    std::optional<std::string> cut;  // none: no cut ran
    std::int64_t count;
  };
  const std::string euro = "\xE2\x82\xAC";
  const Case cases[] = {
      // 500 + 150 fits 1000.
      {1000, std::string(2000, 'a'), std::nullopt, 650},
      // 900 + 150 does not: (1000 - 150) x 4 = 3400 bytes are kept.
      {1000, std::string(3600, 'a'), std::string(3400, 'a'), 1000},
      // A budget below the preamble keeps nothing of the prompt.
      {100, std::string(40, 'a'), std::string(), 151},
      // The character straddling byte 4 goes whole.
      {151, "abc" + euro + euro, std::string("abc"), 151},
  };
  for (const auto& c : cases) {
    DcmSession session;
    ContextBuilder b(session);
    DcmConfig config;
    config.max_context_tokens = c.max;
    b.running_tokens = estimate_tokens(c.prompt) + static_cast<std::int64_t>(config.preamble_overhead);
    cut_prompt(b, c.prompt, config);
    EXPECT_EQ(b.truncated_prompt, c.cut) << c.max << " " << c.prompt.size();
    EXPECT_EQ(b.running_tokens, c.count) << c.max << " " << c.prompt.size();
  }
}

TEST(DcmShedding, OneEntryPerPassInTheOrderOfReasons) {
  DcmConfig config;
  config.max_context_tokens = 1000;

  {  // The lower-scored auto item goes first.
    DcmSession session;
    ContextBuilder b(session);
    b.push_auto_included(item("a", 0.6, 100));
    b.push_auto_included(item("b", 0.4, 100));
    b.running_tokens = 1050;
    shed_to_budget(b, config);
    ASSERT_EQ(b.shed.size(), 1U);
    EXPECT_EQ(b.shed[0].id, "b");
    EXPECT_EQ(b.shed[0].reason, ShedReason::Phase2LowestScore);
    EXPECT_EQ(b.running_tokens, 950);
    EXPECT_FALSE(session.auto_included_ids.contains("b"));
    EXPECT_FALSE(b.included_ids.contains("b"));
  }
  {  // A recycled chunk goes before any lower-scored one; a score that is not
     // a number is the lowest of all.
    DcmSession session;
    session.recycled_candidates["r"] = 0.5;
    ContextBuilder b(session);
    b.push_auto_included(item("low", 0.1, 100));
    b.push_auto_included(item("r", 0.9, 100));
    b.push_auto_included(item("nan", std::numeric_limits<double>::quiet_NaN(), 100));
    b.running_tokens = 1150;
    shed_to_budget(b, config);
    ASSERT_EQ(b.shed.size(), 2U);
    EXPECT_EQ(b.shed[0].id, "r");
    EXPECT_EQ(b.shed[0].reason, ShedReason::RecycledContextOldest);
    EXPECT_EQ(b.shed[1].id, "nan");
    EXPECT_EQ(b.shed[1].reason, ShedReason::Phase2LowestScore);
  }
  {  // Without auto items the first message attachment goes; rule libraries stay.
    DcmSession session;
    ContextBuilder b(session);
    b.push_unique_item(item("ruleset-1", 1.0, 500, ContentSourceType::Directive));
    b.push_unique_item(item("attachment-1", 1.0, 500, ContentSourceType::Attachment));
    b.push_unique_item(item("attachment-2", 1.0, 500, ContentSourceType::Attachment));
    b.running_tokens = 1400;
    shed_to_budget(b, config);
    ASSERT_EQ(b.shed.size(), 1U);
    EXPECT_EQ(b.shed[0].id, "attachment-1");
    EXPECT_EQ(b.shed[0].freed_tokens, 500U);
    EXPECT_EQ(b.shed[0].reason, ShedReason::AttachmentTruncated);
    EXPECT_FALSE(session.included_ids.contains("attachment-1"));
    ASSERT_EQ(b.fixed_items.size(), 2U);
    EXPECT_EQ(b.fixed_items[0].id, "ruleset-1");
  }
}

TEST(DcmShedding, HistoryKeepsTheNewestTwiceYMessages) {
  DcmConfig config;
  config.max_context_tokens = 10;
  for (std::size_t messages : {12U, 10U}) {
    DcmSession session;
    ContextBuilder b(session);
    for (std::size_t i = 0; i < messages; ++i)
      b.history.push_back(ChatMessage{i % 2 == 0 ? "user" : "assistant", std::string(40, 'm'), std::nullopt});
    b.running_tokens = 100000;
    shed_to_budget(b, config);
    const std::size_t dropped = messages - 10;
    ASSERT_EQ(b.shed.size(), dropped) << messages;
    EXPECT_EQ(b.history.size(), 10U);
    if (dropped > 0) {
      EXPECT_EQ(b.shed[0].id, "history-user");
      EXPECT_EQ(b.shed[1].id, "history-assistant");
      EXPECT_EQ(b.shed[0].freed_tokens, 10U);
      EXPECT_EQ(b.running_tokens, 100000 - 20);
    }
  }
}

TEST(DcmRecords, TitlesFromTheFirstLine) {
  struct Case {
    std::string content;
    std::string chunk_title;
    std::string proposal_title;
  };
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += "\xE2\x82\xAC";
  const std::string fifty(50, 'x');
  const Case cases[] = {
      {fifty + "\nmore", fifty, fifty},
      {fifty + "y", std::string(47, 'x') + "...", std::string(47, 'x') + "..."},
      // 90 bytes: over 50, so all 30 characters and "...".
      {wide, wide + "...", wide + "..."},
      {"## DIRECTIVE: Use metric units\nbody", "## DIRECTIVE: Use metric units", "Use metric units"},
      {"## DIRECTIVE:## DIRECTIVE:  twice ", "## DIRECTIVE:## DIRECTIVE:  twice ", "twice"},
      {"## DIRECTIVE:", "## DIRECTIVE:", "## DIRECTIVE:"},
      {"\nsecond line", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_title(c.content), c.chunk_title) << c.content;
    EXPECT_EQ(proposal_title(c.content), c.proposal_title) << c.content;
  }
}

TEST(DcmRecords, BlankEntriesAreLeftOutAndTheJsonKeepsItsKeyOrder) {
  EXPECT_FALSE(to_chunk_record(new_context_item("a", "  \n  ", 0.5)).has_value());
  ContextItem ref = new_reference_item("attachment-x", 1.0);
  EXPECT_FALSE(to_chunk_record(ref).has_value());

  ContextItem c = new_context_item("notes.md:3", "Line one\nLine two", 0.5);
  c.source = "notes.md";
  auto chunk = to_chunk_record(c);
  ASSERT_TRUE(chunk.has_value());
  std::string out;
  support::json::Writer w(out);
  write_json(w, *chunk);
  EXPECT_EQ(out, R"({"id":"notes.md:3","type":"custom","title":"Line one","content":"Line one\nLine two",)"
                 R"("source":"notes.md","relevance":0.5,"isSticky":false})");

  const auto chat = *support::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  struct Case {
    ProposalOrigin origin;
    std::string expected;
  };
  const Case cases[] = {
      {GeneralContextOrigin{},
       R"({"id":"notes.md:1","type":"custom","title":"Quokka","content":"Quokka","source":"notes.md",)"
       R"("appName":"Notes","relevance":0.75,"tokenCount":1})"},
      {ExternalChatOrigin{chat},
       R"({"id":"notes.md:1","type":"memory","title":"Quokka","content":"Quokka",)"
       R"("source":"Chat: 0f8fad5b-d9cb-469f-a165-70867728950e","appName":"Notes","relevance":0.75,"tokenCount":1})"},
      {RulesetOrigin{chat},
       R"({"id":"notes.md:1","type":"ruleset","title":"Quokka","content":"Quokka",)"
       R"("source":"Ruleset: 0f8fad5b-d9cb-469f-a165-70867728950e","appName":"Notes","relevance":0.75,"tokenCount":1})"},
  };
  for (const auto& k : cases) {
    ContextProposal p{"notes.md:1", "Quokka", "Notes", "notes.md", 0.75, 1, k.origin};
    auto record = to_proposal_record(p);
    ASSERT_TRUE(record.has_value());
    std::string text;
    support::json::Writer pw(text);
    write_json(pw, *record);
    EXPECT_EQ(text, k.expected);
  }
}

TEST(SyncErrors, DisplayAndDebugTexts) {
  SyncError timeout{SyncError::Kind::QueryTimeout};
  timeout.timeout_ms = 8000;
  EXPECT_EQ(timeout.display(), "Query timeout after 8000ms");
  EXPECT_EQ(timeout.debug(), "QueryTimeout { timeout_ms: 8000 }");
  SyncError ingestion{SyncError::Kind::IngestionFailed, "bad bytes"};
  ingestion.source_id = *support::Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(ingestion.display(), "Ingestion failed for source 0f8fad5b-d9cb-469f-a165-70867728950e: bad bytes");
  const auto down = SyncError::tessel_unavailable("Tessel sidecar is not running");
  EXPECT_EQ(down.display(), "tessel sidecar unavailable: Tessel sidecar is not running");
  EXPECT_EQ(down.debug(), R"(TesselUnavailable("Tessel sidecar is not running"))");
  SyncError state{SyncError::Kind::InvalidSourceState, "ready"};
  state.actual = "gone";
  EXPECT_EQ(state.display(), "Invalid source state: expected ready, got gone");
  EXPECT_EQ(state.debug(), R"(InvalidSourceState { expected: "ready", actual: "gone" })");
  EXPECT_EQ(ingestion.debug(),
            R"(IngestionFailed { source_id: 0f8fad5b-d9cb-469f-a165-70867728950e, reason: "bad bytes" })");
}

TEST(SyncQueryHash, TrimmedLowerCasedAndSingleBlanks) {
  const std::string plain = support::sha256_hex(std::string_view("hello world"));
  EXPECT_EQ(query_hash("  Hello   World  "), plain);
  EXPECT_EQ(query_hash("hello\t\nworld"), plain);
  // Unicode white space and upper case outside ASCII.
  EXPECT_EQ(query_hash("\xC3\x84pfel\xE3\x80\x80"
                       "Birne"),
            query_hash("\xC3\xA4pfel birne"));
  EXPECT_NE(query_hash("helloworld"), plain);
  EXPECT_EQ(saturate_latency(12.7), 12);
  EXPECT_EQ(saturate_latency(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(saturate_latency(1e12), std::numeric_limits<std::int32_t>::max());
}

TEST(DcmClassification, FromTheSourceTypeOrTheChunkId) {
  const auto conv = *support::Uuid::parse("11111111-1111-4111-8111-111111111111");
  const auto other = *support::Uuid::parse("22222222-2222-4222-8222-222222222222");
  std::unordered_map<std::string, double> recycled{{"old.md:0", 0.5}};
  const auto classify = [&](std::string id, std::optional<ContentSourceType> type) {
    RetrievedChunk hit;
    hit.chunk_id = std::move(id);
    hit.source_type = type;
    hit.score = 0.4;
    return debug_string(classify_chunk(hit, parse_chunk_source(hit), conv, 3, 10, recycled));
  };
  EXPECT_EQ(classify("conversation:" + conv.to_string() + ":2", ContentSourceType::Conversation),
            "GeneralContext { score: 0.4 }");
  EXPECT_EQ(classify("conversation:" + conv.to_string() + ":2", std::nullopt),
            "InternalChatMemory { turn_number: 0, score: 0.4 }");
  EXPECT_EQ(classify("conversation:" + other.to_string() + ":2", std::nullopt),
            "ExternalChat { chat_id: 22222222-2222-4222-8222-222222222222, score: 0.4 }");
  EXPECT_EQ(classify("directive:abc:0", std::nullopt),
            "Ruleset { ruleset_id: 00000000-0000-0000-0000-000000000000, score: 0.4 }");
  EXPECT_EQ(classify("directive:" + other.to_string() + ":3", std::nullopt),
            "Ruleset { ruleset_id: 22222222-2222-4222-8222-222222222222, score: 0.4 }");
  {
    // The retrieval service names a rule library's passages by the library's id.
    RetrievedChunk hit;
    hit.chunk_id = other.to_string() + ":0";
    hit.source = other.to_string();
    hit.source_type = ContentSourceType::Directive;
    hit.score = 0.4;
    EXPECT_EQ(debug_string(classify_chunk(hit, parse_chunk_source(hit), conv, 3, 10, recycled)),
              "Ruleset { ruleset_id: 22222222-2222-4222-8222-222222222222, score: 0.4 }");
  }
  EXPECT_EQ(classify("conversation:not-a-uuid:1", std::nullopt), "GeneralContext { score: 0.4 }");
  EXPECT_EQ(classify("old.md:0", ContentSourceType::File),
            "RecycledContext { original_score: 0.5, current_score: 0.4 }");
}

}  // namespace
}  // namespace kestrin
