// The node payload envelope, the turn and system records, user and
// assistant content, and the canonical written form of a full turn.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "model_test_support.hpp"

namespace {

using mt::Also;
using store::AssistantContent;
using store::ContentBlock;
using store::NodePayload;
using store::NodeType;
using store::SystemPayload;
using store::TurnPayload;
using store::UserContent;
namespace json = support::json;

// --- the envelope ------------------------------------------------------------------------

TEST(NodePayload, Rewrites) {
  mt::expect_rewrites<NodePayload>({
      {R"({"type":"turn","data":{"user":{}}})", R"({"type":"turn","data":{"user":{}}})"},
      {R"({"data":{"user":{}},"type":"turn"})", R"({"type":"turn","data":{"user":{}}})"},
      {R"(["turn",{"user":{}}])", R"({"type":"turn","data":{"user":{}}})"},
      {R"({"type":"turn","data":{"user":{},"x":1},"note":true})", R"({"type":"turn","data":{"user":{}}})"},
      {R"({"note":[{}],"data":{"x":{"y":[]},"user":{"text":"hi"}},"more":1,"type":"turn","last":null})",
       R"({"type":"turn","data":{"user":{"text":"hi"}}})"},
      {R"({"type":"turn","data":{"user":{},"assistant":null,"incomplete_reason":null,"tool_operations":[]}})",
       R"({"type":"turn","data":{"user":{}}})"},
      {R"({"type":"turn","data":{"user":{},"assistant":{},"incomplete_reason":""}})",
       R"({"type":"turn","data":{"user":{},"assistant":{},"incomplete_reason":""}})"},
      {R"({"type":"turn","data":[{"text":"q"},["a"],[],"stop"]})",
       R"({"type":"turn","data":{"user":{"text":"q"},"assistant":{"text":"a"},"incomplete_reason":"stop"}})"},
      {R"({"type":"system","data":{"text":"x","metadata":null}})", R"({"type":"system","data":{"text":"x"}})"},
      {R"({"type":"system","data":{"text":"x","metadata":{"b":1,"a":2}}})",
       R"({"type":"system","data":{"text":"x","metadata":{"a":2,"b":1}}})"},
      {R"({"data":["x",[1,"two",false,2.5]],"type":"system"})",
       R"({"type":"system","data":{"text":"x","metadata":[1,"two",false,2.5]}})"},
      {" \n\t{\"type\":\"system\",\"data\":{\"text\":\"\",\"metadata\":\"m\"}}\r\n ",
       R"({"type":"system","data":{"text":"","metadata":"m"}})"},
  });
}

TEST(NodePayload, EmptyTurnReadsBackEmpty) {
  const auto p = mt::read_ok<NodePayload>(R"({"type":"turn","data":{"user":{}}})");
  ASSERT_EQ(p.type(), NodeType::turn);
  EXPECT_EQ(*p.turn(), TurnPayload{});
  EXPECT_EQ(p.system(), nullptr);
  std::string out;
  store::write_node_payload_json(NodePayload{}, out);
  EXPECT_EQ(out, R"({"type":"turn","data":{"user":{}}})");
}

TEST(NodePayload, CopiesAreDeepAndAMovedFromPayloadStaysSafe) {
  TurnPayload turn;
  turn.user.text = "q";
  NodePayload a(turn);
  NodePayload b = a;
  TurnPayload* b_turn = b.turn();
  ASSERT_NE(b_turn, nullptr);
  b_turn->user.text = "changed";
  EXPECT_EQ(a, NodePayload(turn));
  NodePayload c = std::move(a);
  EXPECT_EQ(c, NodePayload(turn));
  // The moved-from payload holds no turn; copying, comparing and writing it
  // must not touch freed or missing storage.
  EXPECT_EQ(a.turn(), nullptr);  // NOLINT(bugprone-use-after-move)
  NodePayload d = a;             // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(d == a);
  EXPECT_FALSE(d == c);
  EXPECT_EQ(json::to_text(a), R"({"type":"turn","data":{"user":{}}})");
  a = c;
  EXPECT_EQ(a, c);
}

TEST(NodePayload, Errors) {
  mt::expect_errors<NodePayload>({
      {R"({"type":"Turn","data":{}})", "unknown variant `Turn`, expected `turn` or `system`"},
      {R"({"type":"turn"})", "missing field `data`"},
      {R"({"data":{"user":{}}})", "missing field `type`"},
      {"{}", "missing field `type`"},
      {R"({"other":1})", "missing field `type`"},
      {R"({"type":"turn","type":"turn","data":{"user":{}}})", "duplicate field `type`", Also::buffered_only},
      {R"({"data":{"user":{}},"data":{"user":{}},"type":"turn"})", "duplicate field `data`", Also::buffered_only},
      {R"({"type":"turn","data":{"user":{}},"type":"system"})", "duplicate field `type`", Also::buffered_only},
      {R"({"type":"turn","data":{"user":{}},"data":1})", "duplicate field `data`", Also::buffered_only},
      {R"({"type":"turn","data":{"assistant":null}})", "missing field `user`"},
      {R"({"type":"turn","data":{"user":null}})", "invalid type: null, expected struct UserContent"},
      {R"({"type":"turn","data":{"user":{},"tool_operations":null}})", "invalid type: null, expected a sequence"},
      {R"({"type":"turn","data":{"user":{},"user":{}}})", "duplicate field `user`", Also::buffered_only},
      {R"({"type":"turn","data":{"user":{},"assistant":{},"assistant":{}}})", "duplicate field `assistant`",
       Also::buffered_only},
      {R"({"type":"system","data":{"metadata":1}})", "missing field `text`"},
      {R"({"type":"system","data":{"text":"a","metadata":1,"metadata":2}})", "duplicate field `metadata`",
       Also::buffered_only},
      {R"({"type":"system","data":{"text":null}})", "invalid type: null, expected a string"},
      {"null", "invalid type: null, expected adjacently tagged enum NodePayload"},
      {"\"turn\"", "invalid type: string \"turn\", expected adjacently tagged enum NodePayload"},
      {R"({"type":"turn","data":null})", "invalid type: null, expected struct TurnPayload"},
      {R"({"type":"system","data":"x"})", "invalid type: string \"x\", expected struct SystemPayload"},
      {R"({"type":5,"data":{}})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null,"data":{}})", "invalid type: null, expected variant identifier"},
      {"[]", "invalid length 0, expected adjacently tagged enum NodePayload"},
      {R"(["turn"])", "invalid length 1, expected adjacently tagged enum NodePayload"},
      {R"({"type":"turn","data":[]})", "invalid length 0, expected struct TurnPayload with 4 elements"},
      {R"({"type":"system","data":[]})", "invalid length 0, expected struct SystemPayload with 2 elements"},
  });
}

TEST(NodePayload, OverlongArraysAreRefusedInEachSourcesWords) {
  struct Case {
    std::string text;
    std::string value_message;
    std::string buffered_message;
  };
  for (const auto& c : std::vector<Case>{
           {R"(["turn",{"user":{}},1])", "invalid length 3, expected fewer elements in array",
            "invalid length 3, expected 2 elements in sequence"},
           {R"({"type":"turn","data":[{},null,[],null,1]})", "invalid length 5, expected fewer elements in array",
            "invalid length 5, expected 4 elements in sequence"},
           {R"({"type":"system","data":["x",null,1]})", "invalid length 3, expected fewer elements in array",
            "invalid length 3, expected 2 elements in sequence"},
       }) {
    auto r = mt::read_three<NodePayload>(c.text);
    ASSERT_FALSE(r.text.has_value()) << c.text;
    EXPECT_EQ(r.text.error().message(), "trailing characters") << c.text;
    // A parsed payload always takes the buffered road for its data.
    const bool data_overlong = c.text.front() == '{';
    EXPECT_EQ(r.value->error().message(), data_overlong ? c.buffered_message : c.value_message) << c.text;
    EXPECT_EQ(r.buffered->error().message(), c.buffered_message) << c.text;
  }
}

TEST(NodePayload, WholeTextMustBeOneValue) {
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"type":"system","data":{"text":"x"}} {})", "trailing characters"},
           {R"({"type":"system","data":{"text":"x"}}x)", "trailing characters"},
           {"", "EOF while parsing a value"},
           {R"({"type":"system","data":{"text":"x"})", "EOF while parsing an object"},
           {R"({"type":"system","data":{"text":"x",}})", "trailing comma"},
       }) {
    auto r = store::node_payload_from_str(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

TEST(NodePayload, PositionOfErrorsInHeldBackData) {
  // Data before type is read once the type is known; the text reader then
  // adds the position it has reached.
  auto held = store::node_payload_from_str(R"({"data":{"user":{"text":5}},"type":"turn"})");
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().display(), "invalid type: integer `5`, expected a string at line 1 column 41");
  auto direct = store::node_payload_from_str(R"({"type":"turn","data":{"user":{"text":5}}})");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().display(), "invalid type: integer `5`, expected a string at line 1 column 39");
  auto from_value = store::node_payload_from_value(*json::parse(R"({"type":"turn","data":{"user":{"text":5}}})"));
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().display(), "invalid type: integer `5`, expected a string");
}

TEST(NodePayload, NestingLimitCoversTheEnvelopeAndTheHeldBackData) {
  // envelope and data objects are two levels; metadata fills the rest
  auto system = [](std::size_t depth, bool data_first) {
    const std::string data = R"({"text":"x","metadata":)" + mt::nested_arrays(depth) + "}";
    return data_first ? R"({"data":)" + data + R"(,"type":"system"})" : R"({"type":"system","data":)" + data + "}";
  };
  for (bool data_first : {false, true}) {
    EXPECT_TRUE(store::node_payload_from_str(system(125, data_first)).has_value()) << data_first;
    auto deep = store::node_payload_from_str(system(126, data_first));
    ASSERT_FALSE(deep.has_value()) << data_first;
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  }
  // An undeclared member straight in the text is skipped at any depth.
  EXPECT_TRUE(
      store::node_payload_from_str(R"({"type":"system","data":{"text":"x","skip":)" + mt::nested_arrays(500) + "}}")
          .has_value());
}

TEST(NodePayload, DataReadersPerSource) {
  const std::string data = R"({"text":"s","metadata":{"k":[1]}})";
  json::TextSource source(data);
  auto from_text = store::payload_data_from_str(source, NodeType::system);
  ASSERT_TRUE(from_text.has_value());
  ASSERT_NE(from_text->system(), nullptr);
  EXPECT_EQ(from_text->system()->text, "s");
  EXPECT_EQ(store::payload_data_from_value(*json::parse(data), NodeType::system), from_text);
  EXPECT_EQ(store::payload_data_from_content(*json::parse_buffered(data), NodeType::system), from_text);
  EXPECT_EQ(store::payload_data_from_value(*json::parse(data), NodeType::turn).error().message(),
            "missing field `user`");
}

TEST(NodePayload, ValueFormMatchesTheTextForm) {
  TurnPayload turn;
  turn.user.text = "q";
  turn.assistant = AssistantContent{};
  turn.assistant->text = "a";
  const NodePayload payload(turn);
  const json::Value value = store::node_payload_to_value(payload);
  std::string text;
  store::write_node_payload_json(payload, text);
  EXPECT_EQ(text, R"({"type":"turn","data":{"user":{"text":"q"},"assistant":{"text":"a"}}})");
  EXPECT_EQ(value, *json::parse(text));
  EXPECT_EQ(store::turn_payload_to_value(turn), *value.find("data"));
  // The value's members are sorted, so its data comes first and is held back.
  EXPECT_EQ(store::node_payload_from_value(value).value(), payload);
}

TEST(NodePayload, UnreadableStoredPayloadFailsTheRow) {
  auto ok = store::map_payload_parse_error(store::node_payload_from_str(R"({"type":"system","data":{"text":"x"}})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->system()->text, "x");
  auto bad = store::map_payload_parse_error(store::node_payload_from_str("{}"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().index, 0u);
  EXPECT_EQ(bad.error().column_type, "Text");
  EXPECT_EQ(bad.error().display(),
            "Conversion error from type Text at index: 0, missing field `type` at line 1 column 2");
}

// --- user and assistant content --------------------------------------------------------------

TEST(MessageContent, Rewrites) {
  mt::expect_rewrites<UserContent>({
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"text":""})", R"({"text":""})"},
      {R"({"images":[],"audio":[],"attachments":[],"context_chunks":[],"rulesets":[]})", "{}"},
      {R"(["hi"])", R"({"text":"hi"})"},
      {R"({"Text":"ignored","text":null})", "{}"},
  });
  mt::expect_rewrites<AssistantContent>({
      {R"({"l3_content":null,"text":"x"})", R"({"text":"x"})"},
      {R"({"text":"a","l3_content":{"nodes":[],"version":1},"attachments":[],"resource_links":[]})",
       R"({"text":"a","l3_content":{"version":1,"nodes":[]}})"},
      {R"({"l3_content":[1,[]]})", R"({"l3_content":{"version":1,"nodes":[]}})"},
  });
}

TEST(MessageContent, Errors) {
  mt::expect_errors<UserContent>({
      {R"({"images":null})", "invalid type: null, expected a sequence"},
      {R"({"context_chunks":null})", "invalid type: null, expected a sequence"},
      {R"({"images":[{"data":"a","mime_type":"b"},{"data":"c"}]})", "missing field `mime_type`"},
      {R"({"text":"a","text":"a"})", "duplicate field `text`", Also::buffered_only},
      {R"({"images":[],"images":[]})", "duplicate field `images`", Also::buffered_only},
      {R"([null,[],[],[],[],[],1])", "trailing characters", Also::none},
      {"5", "invalid type: integer `5`, expected struct UserContent"},
  });
  mt::expect_errors<AssistantContent>({
      {R"({"resource_links":[{"name":"n"}]})", "missing field `uri`"},
      {R"({"l3_content":{"version":1}})", "missing field `nodes`"},
      {R"({"l3_content":"{}"})", "invalid type: string \"{}\", expected struct L3Document"},
      {R"({"attachments":[{}]})", "missing field `id`"},
      {"null", "invalid type: null, expected struct AssistantContent"},
  });
  auto seven = mt::read_three<UserContent>(R"([null,[],[],[],[],[],1])");
  EXPECT_EQ(seven.value->error().message(), "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(seven.buffered->error().message(), "invalid length 7, expected 6 elements in sequence");
}

// --- the canonical form of a full turn ---------------------------------------------------------

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(KESTRIN_MODEL_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TurnPayload full_turn() {
  using namespace store;
  using mt::utc;
  using mt::uuid;
  TurnPayload t;

  t.user.text = "Compare the \"Q3\" numbers\nwith last year \xE2\x80\x94 please";
  t.user.attachments.push_back(AttachmentRef{uuid("3f2504e0-4f89-41d3-9a0c-0305e82c3301"), "q3-report.pdf",
                                             "application/pdf", 48213, InclusionMeta{2, 1, 5, 0.75f, true, false}});
  ContextChunkRef chunk;
  chunk.chunk_id = uuid("9b2f6d4e-1c3a-4e5f-8a7b-6c5d4e3f2a1b");
  chunk.source_doc_id = uuid("0d8c7b6a-5f4e-4d3c-9b2a-1f0e9d8c7b6a");
  chunk.relevance_score = 0.85f;
  chunk.source_range = SourceRange{120, 480};
  chunk.title = "Q3 summary";
  chunk.source = "/Users/kim/Documents/q3.docx";
  chunk.app_name = "Writer";
  chunk.chunk_type = "document";
  t.user.context_chunks.push_back(chunk);
  t.user.rulesets.push_back(
      RulesetRef{uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7"), uuid("16fd2706-8baf-433b-82eb-8c7fada847da"), true, 4});
  t.user.images.push_back(ImageContent{"iVBORw0KGgo=", "image/png", std::nullopt});
  t.user.audio.push_back(
      AudioContent{"UklGRg==", "audio/wav", ContentAnnotations{std::vector<std::string>{"user"}, 0.5f, std::nullopt}});

  AssistantContent a;
  a.text = "Revenue grew 12%.\tSee the table.";
  json::Object text_props{{"variant", "body"}, {"emphasis", false}};
  json::Object grid_props{{"rows", json::Array{json::Array{"Q3", 1.5e7}, json::Array{"Q2", 13400000}}},
                          {"columns", json::Array{"quarter", "revenue"}}};
  json::Object metric_props{{"value", 12}, {"delta", -0.5}, {"label", "Growth"}};
  a.l3_content = L3Document{
      1,
      {L3Node{"node-0", L3NodeType::smart_text, json::Value(text_props), "Revenue grew 12%.", std::nullopt,
              std::nullopt},
       L3Node{"node-1", L3NodeType::data_grid, json::Value(grid_props), std::nullopt, std::nullopt, std::nullopt},
       L3Node{"node-2", L3NodeType::metric_card, json::Value(metric_props), std::nullopt, 1714557600000, -1}}};
  a.attachments.push_back(AttachmentRef{uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), "chart.png", "image/png",
                                        std::nullopt, std::nullopt});
  a.images.push_back(ImageContent{"R0lGODlh", "image/gif", ContentAnnotations{}});
  a.resource_links.push_back(ResourceLink{"file:///tmp/q3.csv", "q3.csv", "Q3 data", std::nullopt, "text/csv", 2048});
  t.assistant = a;

  ToolOperation search;
  search.id = uuid("a1b2c3d4-e5f6-4789-abcd-ef0123456789");
  search.tool_name = "search_files";
  search.status = ToolStatus::completed;
  search.arguments = json::Value(json::Object{{"query", "Q3"}, {"limit", 5}});
  ToolResult result;
  result.content.push_back(
      ContentBlock{ContentBlock::Text{"3 files found", ContentAnnotations{std::nullopt, 1.0f, std::nullopt}}});
  result.content.push_back(ContentBlock{ContentBlock::Image{{"AAAA", "image/png", std::nullopt}}});
  result.content.push_back(ContentBlock{ContentBlock::Audio{{"BBBB", "audio/mpeg", std::nullopt}}});
  result.content.push_back(ContentBlock{
      ContentBlock::ResourceLink{{"file:///a.txt", "a.txt", std::nullopt, std::nullopt, std::nullopt, 12}}});
  result.content.push_back(ContentBlock{ContentBlock::EmbeddedResource{
      "res://1", ResourceContent{ResourceContent::Text{"res://1/body", "hello", std::nullopt}},
      ContentAnnotations{std::nullopt, std::nullopt, "yesterday"}}});
  result.content.push_back(ContentBlock{ContentBlock::EmbeddedResource{
      "res://2", ResourceContent{ResourceContent::Blob{"res://2/b", "AQID", "application/octet-stream"}},
      std::nullopt}});
  result.structured_content = json::Value(json::Object{{"count", 3}});
  search.result = result;
  search.started_at = utc("2024-05-01T10:00:00Z");
  search.completed_at = utc("2024-05-01T10:00:01.5Z");
  search.progress = ToolProgress{3, 3, "done"};
  t.tool_operations.push_back(search);

  ToolOperation fetch;
  fetch.id = uuid("00000000-0000-4000-8000-000000000001");
  fetch.tool_name = "fetch";
  fetch.status = ToolStatus::failed;
  fetch.result = ToolResult{{}, std::nullopt, true};
  fetch.plan_reason = "needs the latest figures";
  fetch.started_at = utc("2024-05-01T10:00:02.000123Z");
  fetch.progress = ToolProgress{0, std::nullopt, std::nullopt};
  t.tool_operations.push_back(fetch);

  t.incomplete_reason = "";
  return t;
}

TEST(FullTurnPayload, CanonicalFormMatchesTheFixtureByteForByte) {
  const std::string fixture = read_fixture("full_turn_payload.json");
  ASSERT_FALSE(fixture.empty());
  const NodePayload payload(full_turn());
  std::string written;
  store::write_node_payload_json(payload, written);
  EXPECT_EQ(written, fixture);
  // The fixture reads back as the same payload from every source, and the
  // row road (text, then value, then the held-back data) keeps it whole.
  EXPECT_EQ(mt::read_ok<NodePayload>(fixture), payload);
  EXPECT_EQ(store::node_payload_from_value(store::node_payload_to_value(payload)).value(), payload);
  mt::expect_round_trip(payload);
}

}  // namespace
