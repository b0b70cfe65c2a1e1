// Media, resource links, annotations, content blocks, embedded resources and
// tool operations: accepted shapes, written forms and messages.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "model_test_support.hpp"

namespace {

using mt::Also;
using store::AudioContent;
using store::ContentAnnotations;
using store::ContentBlock;
using store::ImageContent;
using store::ResourceContent;
using store::ResourceLink;
using store::ToolOperation;
using store::ToolProgress;
using store::ToolResult;
using store::ToolStatus;
namespace json = support::json;

// --- the general rules, on the media records ------------------------------------------

TEST(RecordRules, ErrorPositionsAndMessages) {
  // A missing member is reported just after the closing brace.
  auto missing = json::read_from_text<ImageContent>(R"({"data":"x"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "missing field `mime_type` at line 1 column 12");
  auto on_line_two = json::read_from_text<ImageContent>("{\"data\":\"x\",\n \"mime_type\":5}");
  ASSERT_FALSE(on_line_two.has_value());
  EXPECT_EQ(on_line_two.error().display(), "invalid type: integer `5`, expected a string at line 2 column 14");
}

TEST(RecordRules, UndeclaredMembersAreSkippedWholeAndLost) {
  mt::expect_rewritten<ImageContent>(
      R"({"x":{"y":[{"z":[[1,{"a":[]}]]}]},"mimeType":"a","data":"d","x":1,"mime_type":"m"})",
      R"({"data":"d","mime_type":"m"})");
  // Straight from text an undeclared value is skipped at any depth.
  auto deep =
      json::read_from_text<ImageContent>(R"({"x":)" + mt::nested_arrays(300) + R"(,"data":"d","mime_type":"m"})");
  ASSERT_TRUE(deep.has_value()) << deep.error().display();
  EXPECT_EQ(json::to_text(*deep), R"({"data":"d","mime_type":"m"})");
}

TEST(RecordRules, StringsAndSinglePrecisionNumbersAreWrittenCanonically) {
  mt::expect_rewrites<ContentAnnotations>({
      {R"({"last_modified":"a\tb\u0001c\/d\u00e9"})", "{\"last_modified\":\"a\\tb\\u0001c/d\xC3\xA9\"}"},
      {R"({"priority":0.1})", R"({"priority":0.1})"},
      {R"({"priority":2})", R"({"priority":2.0})"},
      {R"({"priority":0.0000001})", R"({"priority":1e-7})"},
      {R"({"priority":20000000000000})", R"({"priority":2e+13})"},
      {R"({"priority":0.000001})", R"({"priority":0.000001})"},
      {R"({"priority":-100})", R"({"priority":-100.0})"},
      {R"({"priority":3.4028235e38})", R"({"priority":3.4028235e+38})"},
      {R"({"priority":1e39})", R"({"priority":null})"},
  });
}

// --- media, links and annotations ----------------------------------------------------------

TEST(Media, Rewrites) {
  mt::expect_rewrites<ImageContent>({
      {R"({"mime_type":"image/png","data":"abc"})", R"({"data":"abc","mime_type":"image/png"})"},
      {R"({"data":"","mime_type":"","annotations":null})", R"({"data":"","mime_type":""})"},
      {R"({"data":"a","mime_type":"b","annotations":{}})", R"({"data":"a","mime_type":"b","annotations":{}})"},
      {R"(["a","b"])", R"({"data":"a","mime_type":"b"})"},
      {R"(["a","b",[["x"],1,"2024"]])",
       R"({"data":"a","mime_type":"b","annotations":{"audience":["x"],"priority":1.0,"last_modified":"2024"}})"},
  });
  mt::expect_rewrites<ContentAnnotations>({
      {R"({"audience":[]})", R"({"audience":[]})"},
      {R"({"audience":null,"priority":null,"last_modified":null})", "{}"},
      {R"({"last_modified":"not a date"})", R"({"last_modified":"not a date"})"},
      {"[]", "{}"},
  });
  mt::expect_rewrites<ResourceLink>({
      {R"({"name":"n","uri":"u"})", R"({"uri":"u","name":"n"})"},
      {R"({"uri":"u","name":"n","size":18446744073709551615,"title":"","description":null,"mime_type":"t"})",
       R"({"uri":"u","name":"n","title":"","mime_type":"t","size":18446744073709551615})"},
  });
}

TEST(Media, InfinitePriorityReadsBackAsNone) {
  const auto a = mt::read_ok<ContentAnnotations>(R"({"priority":1e39})");
  ASSERT_TRUE(a.priority && std::isinf(*a.priority));
  EXPECT_FALSE(mt::read_ok<ContentAnnotations>(json::to_text(a)).priority.has_value());
  EXPECT_TRUE(json::write_to_value(a).find("priority")->is_null());
}

TEST(Media, Errors) {
  mt::expect_errors<ImageContent>({
      {R"({"data":"x"})", "missing field `mime_type`"},
      {"{}", "missing field `data`"},
      {R"({"data":"x","mimeType":"image/png"})", "missing field `mime_type`"},
      {R"({"data":null,"mime_type":"m"})", "invalid type: null, expected a string"},
      {R"({"data":"a","data":"a","mime_type":"m"})", "duplicate field `data`", Also::buffered_only},
      {"[]", "invalid length 0, expected struct ImageContent with 3 elements"},
      {R"(["x"])", "invalid length 1, expected struct ImageContent with 3 elements"},
      {R"({"data":"a","mime_type":"m","annotations":"x"})",
       "invalid type: string \"x\", expected struct ContentAnnotations"},
      {"5", "invalid type: integer `5`, expected struct ImageContent"},
  });
  mt::expect_errors<AudioContent>({
      {R"(["x"])", "invalid length 1, expected struct AudioContent with 3 elements"},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {"null", "invalid type: null, expected struct AudioContent"},
  });
  mt::expect_errors<ContentAnnotations>({
      {R"({"priority":"high"})", "invalid type: string \"high\", expected f32"},
      {R"({"audience":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"audience":"user"})", "invalid type: string \"user\", expected a sequence"},
  });
  mt::expect_errors<ResourceLink>({
      {R"({"uri":"u","name":"n","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"uri":"u","name":"n","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"n"})", "missing field `uri`"},
      {R"({"uri":"u"})", "missing field `name`"},
      {R"(["u"])", "invalid length 1, expected struct ResourceLink with 6 elements"},
  });
}

// --- content blocks and embedded resources ---------------------------------------------------

TEST(ContentBlock, Rewrites) {
  mt::expect_rewrites<ContentBlock>({
      {R"({"text":"hi","type":"text"})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"text","text":"a","extra":1})", R"({"type":"text","text":"a"})"},
      {R"({"type":"image","data":"x","mime_type":"image/png","annotations":null})",
       R"({"type":"image","data":"x","mime_type":"image/png"})"},
      {R"({"type":"image","data":"x","mime_type":"image/png","annotations":{}})",
       R"({"type":"image","data":"x","mime_type":"image/png","annotations":{}})"},
      {R"({"mime_type":"audio/ogg","data":"y","type":"audio"})",
       R"({"type":"audio","data":"y","mime_type":"audio/ogg"})"},
      {R"({"type":"resource_link","size":18446744073709551615,"name":"n","uri":"u"})",
       R"({"type":"resource_link","uri":"u","name":"n","size":18446744073709551615})"},
      {R"({"type":"embedded_resource","uri":"u","content":{"type":"text","uri":"v","text":"t"}})",
       R"({"type":"embedded_resource","uri":"u","content":{"type":"text","uri":"v","text":"t","mime_type":null}})"},
      {R"({"content":{"blob":"b","uri":"v","type":"blob","mime_type":"application/pdf"},"uri":"u","type":"embedded_resource","annotations":{"priority":0.5}})",
       R"({"type":"embedded_resource","uri":"u","content":{"type":"blob","uri":"v","blob":"b","mime_type":"application/pdf"},"annotations":{"priority":0.5}})"},
      {R"(["text","hi"])", R"({"type":"text","text":"hi"})"},
      {R"(["embedded_resource","u",["blob","v","b",null]])",
       R"({"type":"embedded_resource","uri":"u","content":{"type":"blob","uri":"v","blob":"b","mime_type":null}})"},
  });
}

TEST(ContentBlock, Errors) {
  const std::string variants = "expected one of `text`, `image`, `audio`, `resource_link`, `embedded_resource`";
  // A block's members are read from its capture, so the tree sources agree
  // with the text on every message.
  mt::expect_errors<ContentBlock>({
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"image","data":"x"})", "missing field `mime_type`"},
      {R"({"data":"x","mime_type":"image/png"})", "missing field `type`"},
      {R"({"type":"Text","text":"a"})", "unknown variant `Text`, " + variants},
      // (a buffered capture also takes a position: see below)
      {R"({"type":5,"text":"a"})", "invalid type: integer `5`, expected variant identifier", Also::none},
      {R"({"type":null,"text":"a"})", "invalid type: null, expected variant identifier"},
      {R"({"type":"text","type":"text","text":"a"})", "duplicate field `type`", Also::buffered_only},
      {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text`", Also::buffered_only},
      {R"({"type":"resource_link","uri":"u","name":"n","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"resource_link","uri":"u","name":"n","size":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"type":"embedded_resource","uri":"u","content":{"type":"blob","uri":"v"}})", "missing field `blob`"},
      {R"({"type":"embedded_resource","uri":"u","content":{"type":"file","uri":"v"}})",
       "unknown variant `file`, expected `text` or `blob`"},
      {R"({"type":"embedded_resource","uri":"u"})", "missing field `content`"},
      {R"({"type":"embedded_resource","uri":"u","content":null})",
       "invalid type: null, expected internally tagged enum ResourceContent"},
      {R"(["image","x"])", "invalid length 1, expected struct variant ContentBlock::Image with 3 elements"},
      {R"(["resource_link","u"])",
       "invalid length 1, expected struct variant ContentBlock::ResourceLink with 6 elements"},
      {"[]", "missing field `type`"},
      {R"(["text","hi",null,"x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"text","text":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"text","text":{"a":1}})", "invalid type: map, expected a string"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ContentBlock"},
      {"null", "invalid type: null, expected internally tagged enum ContentBlock"},
  });
  mt::expect_errors<ResourceContent>({
      {R"(["blob","v","b"])", "invalid length 2, expected struct variant ResourceContent::Blob with 3 elements"},
      {R"(["text","v"])", "invalid length 1, expected struct variant ResourceContent::Text with 3 elements"},
      {R"({"uri":"v","text":"t"})", "missing field `type`"},
  });
}

TEST(ContentBlock, ErrorsFromTheCaptureCarryTheTextPosition) {
  auto r = json::read_from_text<ContentBlock>(R"({"type":"image","data":"x"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "missing field `mime_type` at line 1 column 27");
}

TEST(ContentBlock, BufferedCaptureAlsoAcceptsTheVariantPosition) {
  // Only a buffered value (a payload whose data came before its type) takes a
  // tag given as the variant's position.
  auto read_buffered = [](std::string_view text) {
    return json::read_from_buffered<ContentBlock>(*json::parse_buffered(text));
  };
  auto text_block = read_buffered(R"({"type":0,"text":"a"})");
  ASSERT_TRUE(text_block.has_value());
  EXPECT_EQ(json::to_text(*text_block), R"({"type":"text","text":"a"})");
  auto embedded = read_buffered(R"({"type":4,"uri":"u","content":{"type":1,"uri":"v","blob":"b"}})");
  ASSERT_TRUE(embedded.has_value());
  EXPECT_EQ(
      json::to_text(*embedded),
      R"({"type":"embedded_resource","uri":"u","content":{"type":"blob","uri":"v","blob":"b","mime_type":null}})");
  EXPECT_EQ(read_buffered(R"({"type":5,"text":"a"})").error().message(),
            "invalid value: integer `5`, expected variant index 0 <= i < 5");
  EXPECT_EQ(read_buffered(R"({"type":"embedded_resource","uri":"u","content":{"type":2,"uri":"v"}})").error().message(),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(read_buffered(R"({"type":-1,"text":"a"})").error().message(),
            "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(json::read_from_value<ContentBlock>(*json::parse(R"({"type":0,"text":"a"})")).error().message(),
            "invalid type: integer `0`, expected variant identifier");
}

TEST(ContentBlock, ContentListMustBeAnArray) {
  auto r = json::read_from_text<ToolResult>(R"({"content":null})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid type: null, expected a sequence at line 1 column 15");
  mt::expect_error<ToolResult>(R"({"content":[{"type":"text","text":"a"},5]})",
                               "invalid type: integer `5`, expected internally tagged enum ContentBlock");
}

// --- tool operations ---------------------------------------------------------------------------

constexpr const char* kOpHead = R"({"id":"a1b2c3d4-e5f6-4789-abcd-ef0123456789","tool_name":"t","status":"completed")";

std::string op(std::string_view tail) {
  return std::string(kOpHead) + std::string(tail) + "}";
}

TEST(ToolOperation, Rewrites) {
  const std::string started = R"(,"started_at":"2024-05-01T10:00:00Z")";
  mt::expect_rewrites<ToolOperation>({
      {R"({"started_at":"2024-05-01T10:00:00Z","status":"completed","tool_name":"t","id":"a1b2c3d4-e5f6-4789-abcd-ef0123456789"})",
       op(started)},
      // date-times are converted to UTC and written with the fewest fraction digits
      {op(R"(,"started_at":"2024-05-01T12:00:00+02:00")"), op(started)},
      {op(R"(,"started_at":"2024-05-01 10:00:00.5 UTC")"), op(R"(,"started_at":"2024-05-01T10:00:00.500Z")")},
      {op(R"(,"started_at":"2024-05-01t10:00:00.120000z")"), op(R"(,"started_at":"2024-05-01T10:00:00.120Z")")},
      {op(R"(,"started_at":"2024-05-01T10:00:00.123456789+0000")"),
       op(R"(,"started_at":"2024-05-01T10:00:00.123456789Z")")},
      {op(R"(,"started_at":"2024-05-01T10:00:00.000123Z")"), op(R"(,"started_at":"2024-05-01T10:00:00.000123Z")")},
      {op(R"(,"started_at":"2016-12-31T23:59:60Z")"), op(R"(,"started_at":"2016-12-31T23:59:60Z")")},
      // null optionals are absent and not written back
      {op(started + R"(,"arguments":null,"result":null,"plan_reason":null,"completed_at":null,"progress":null)"),
       op(started)},
      {op(started + R"(,"arguments":{"b":1,"a":2})"), op(R"(,"arguments":{"a":2,"b":1})" + started)},
      {op(started + R"(,"arguments":{"a":1,"a":2})"), op(R"(,"arguments":{"a":2})" + started)},
      {op(started + R"(,"arguments":[1.0,100,1e16,1.5e-7,-3])"),
       op(R"(,"arguments":[1.0,100,1e+16,1.5e-7,-3])" + started)},
      {op(started + R"(,"result":{})"), op(R"(,"result":{"is_error":false})" + started)},
      {op(started + R"(,"result":{"content":[]})"), op(R"(,"result":{"is_error":false})" + started)},
      {op(started + R"(,"result":[[],null,true])"), op(R"(,"result":{"is_error":true})" + started)},
      {op(started + R"(,"result":{"structured_content":{"n":[1]},"is_error":false})"),
       op(R"(,"result":{"structured_content":{"n":[1]},"is_error":false})" + started)},
      {op(started + R"(,"progress":{"progress":3,"total":10,"message":null})"),
       op(started + R"(,"progress":{"progress":3,"total":10})")},
      {op(started + R"(,"progress":{"progress":11,"total":10,"message":""})"),
       op(started + R"(,"progress":{"progress":11,"total":10,"message":""})")},
  });
}

constexpr const char* kId = R"("id":"a1b2c3d4-e5f6-4789-abcd-ef0123456789")";
constexpr const char* kStarted = R"("started_at":"2024-05-01T10:00:00Z")";

std::string op_with(std::string_view members) {
  return "{" + std::string(members) + "}";
}

TEST(ToolOperation, StatusAndIdForms) {
  const std::string tail = std::string(",") + kStarted;
  mt::expect_rewritten<ToolOperation>(op_with(std::string(kId) + R"(,"tool_name":"t","status":{"failed":null})" + tail),
                                      op_with(std::string(kId) + R"(,"tool_name":"t","status":"failed")" + tail));
  for (const char* id : {"A1B2C3D4-E5F6-4789-ABCD-EF0123456789", "{a1b2c3d4-e5f6-4789-abcd-ef0123456789}",
                         "a1b2c3d4e5f64789abcdef0123456789", "urn:uuid:a1b2c3d4-e5f6-4789-abcd-ef0123456789"}) {
    mt::expect_rewritten<ToolOperation>(
        op_with(std::string(R"("id":")") + id + R"(","tool_name":"t","status":"completed")" + tail), op(tail));
  }
  const auto& names = json::EnumNames<ToolStatus>::names;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const auto read = mt::read_ok<ToolOperation>(
        op_with(std::string(kId) + R"(,"tool_name":"t","status":")" + std::string(names[k]) + "\"" + tail));
    EXPECT_EQ(read.status, static_cast<ToolStatus>(k));
    EXPECT_EQ(store::json_text(read.status), names[k]);
  }
}

TEST(ToolOperation, Errors) {
  const std::string started = std::string(",") + kStarted;
  const std::string named = std::string(kId) + R"(,"tool_name":"t")";
  mt::expect_errors<ToolOperation>({
      {op(""), "missing field `started_at`"},
      {op_with(R"("tool_name":"t","status":"planned")"), "missing field `id`"},
      {op_with(std::string(kId) + R"(,"status":"planned")" + started), "missing field `tool_name`"},
      {op_with(named + started), "missing field `status`"},
      {op(R"(,"started_at":"yesterday")"), "input contains invalid characters"},
      {op(R"(,"started_at":"2024-05-01")"), "premature end of input"},
      {op(R"(,"started_at":"2024-05-01T10:00:00Zx")"), "trailing input"},
      {op(R"(,"started_at":"2024-02-30T10:00:00Z")"), "input is out of range"},
      {op(R"(,"started_at":1714557600)"),
       "invalid type: integer `1714557600`, expected an RFC 3339 formatted date and time string"},
      {op(started + R"(,"completed_at":true)"),
       "invalid type: boolean `true`, expected an RFC 3339 formatted date and time string"},
      {op_with(R"("id":"abc","tool_name":"t","status":"planned")" + started),
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {op_with(R"("id":"a1b2c3d4-e5f6-4789-abcd-ef012345678g","tool_name":"t","status":"planned")" + started),
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `g` at 36"},
      {op_with(R"("id":12,"tool_name":"t","status":"planned")" + started),
       "invalid type: integer `12`, expected a formatted UUID string"},
      {op_with(named + R"(,"status":"Completed")" + started),
       "unknown variant `Completed`, expected one of `planned`, `calling`, `completed`, `failed`, "
       "`cancelled`"},
      {op_with(named + R"(,"status":{"failed":1})" + started), "invalid type: integer `1`, expected unit"},
      {op(started + R"(,"result":{"is_error":null})"), "invalid type: null, expected a boolean"},
      {op(started + R"(,"result":{"content":null})"), "invalid type: null, expected a sequence"},
      {op(started + R"(,"progress":{"total":10})"), "missing field `progress`"},
      {op(started + R"(,"progress":{"progress":1.5})"), "invalid type: floating point `1.5`, expected u64"},
      {op(started + R"(,"progress":{"progress":1.0})"), "invalid type: floating point `1.0`, expected u64"},
      {op(started + R"(,"progress":{"progress":-2})"), "invalid value: integer `-2`, expected u64"},
      {op(started + R"(,"progress":[])"), "invalid length 0, expected struct ToolProgress with 3 elements"},
      {op(started + started), "duplicate field `started_at`", Also::buffered_only},
      {R"(["a1b2c3d4-e5f6-4789-abcd-ef0123456789","t","planned"])",
       "invalid length 6, expected struct ToolOperation with 9 elements"},
      {"7", "invalid type: integer `7`, expected struct ToolOperation"},
  });
}

TEST(ToolOperation, StatusOfAnotherShapeIsRefusedInEachSourcesWords) {
  const std::string started = std::string(",") + kStarted;
  const std::string named = std::string(kId) + R"(,"tool_name":"t")";
  struct Case {
    std::string status;
    std::string tree_message;
  };
  for (const auto& c : std::vector<Case>{
           {"5", "invalid type: integer `5`, expected string or map"},
           {"{}", "invalid value: map, expected map with a single key"},
           {R"({"failed":null,"planned":null})", "invalid value: map, expected map with a single key"},
       }) {
    auto r = mt::read_three<ToolOperation>(op_with(named + ",\"status\":" + c.status + started));
    ASSERT_FALSE(r.text.has_value()) << c.status;
    EXPECT_EQ(r.text.error().message(), "expected value") << c.status;
    EXPECT_EQ(r.value->error().message(), c.tree_message);
    EXPECT_EQ(r.buffered->error().message(), c.tree_message);
  }
}

TEST(ToolOperation, ArrayForm) {
  const std::string seven =
      R"(["a1b2c3d4-e5f6-4789-abcd-ef0123456789","t","completed",null,null,null,"2024-05-01T10:00:00Z"])";
  mt::expect_rewritten<ToolOperation>(seven, op(std::string(",") + kStarted));
  mt::expect_rewritten<ToolProgress>("[4]", R"({"progress":4})");
  mt::expect_rewritten<ToolProgress>(R"([4,5,"m"])", R"({"progress":4,"total":5,"message":"m"})");
}

}  // namespace
