// Inclusion metadata, the node reference lists and the context chunks of a
// user message.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model_test_support.hpp"

namespace {

using mt::Also;
using mt::uuid;
using store::AttachmentRef;
using store::ContextChunkRef;
using store::ContextRef;
using store::InclusionMeta;
using store::RulesetRef;
namespace json = support::json;

constexpr const char* kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string q(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// --- inclusion metadata ------------------------------------------------------------

TEST(InclusionMeta, RequiredPairAloneGetsDefaultsAndIsWrittenWithBothFlags) {
  const auto meta = mt::read_ok<InclusionMeta>(R"({"first_included_turn":3,"consecutive_inclusions":1})");
  EXPECT_EQ(meta, (InclusionMeta{3, 1, std::nullopt, std::nullopt, false, false}));
  std::string out;
  store::write_inclusion_meta_json(meta, out);
  EXPECT_EQ(out, R"({"first_included_turn":3,"consecutive_inclusions":1,"user_approved":false,"starred":false})");
}

TEST(InclusionMeta, Rewrites) {
  mt::expect_rewrites<InclusionMeta>({
      // null optional, unknown member, whitespace and member order
      {R"( { "note": {"x":[1,2]}, "consecutive_inclusions":2, "sticky_limit":null, "first_included_turn":4294967295 } )",
       R"({"first_included_turn":4294967295,"consecutive_inclusions":2,"user_approved":false,"starred":false})"},
      // the score is a single-precision number: whole values keep ".0"
      {R"({"first_included_turn":1,"consecutive_inclusions":1,"original_score":1})",
       R"({"first_included_turn":1,"consecutive_inclusions":1,"original_score":1.0,"user_approved":false,"starred":false})"},
      {R"({"first_included_turn":1,"consecutive_inclusions":1,"original_score":0.85,"sticky_limit":0,"starred":true})",
       R"({"first_included_turn":1,"consecutive_inclusions":1,"sticky_limit":0,"original_score":0.85,"user_approved":false,"starred":true})"},
      // beyond single precision: an infinity, written as null
      {R"({"first_included_turn":1,"consecutive_inclusions":1,"original_score":1e39})",
       R"({"first_included_turn":1,"consecutive_inclusions":1,"original_score":null,"user_approved":false,"starred":false})"},
      // array form
      {"[5, 2]", R"({"first_included_turn":5,"consecutive_inclusions":2,"user_approved":false,"starred":false})"},
      {"[5,2,7,0.5,true,true]",
       R"({"first_included_turn":5,"consecutive_inclusions":2,"sticky_limit":7,"original_score":0.5,"user_approved":true,"starred":true})"},
  });
}

TEST(InclusionMeta, InfiniteScoreReadsBackAsNone) {
  const auto meta =
      mt::read_ok<InclusionMeta>(R"({"first_included_turn":1,"consecutive_inclusions":1,"original_score":1e39})");
  ASSERT_TRUE(meta.original_score.has_value());
  EXPECT_TRUE(std::isinf(*meta.original_score));
  const auto again = mt::read_ok<InclusionMeta>(json::to_text(meta));
  EXPECT_FALSE(again.original_score.has_value());
  EXPECT_TRUE(store::inclusion_meta_to_value(meta).find("original_score")->is_null());
}

TEST(InclusionMeta, Errors) {
  mt::expect_errors<InclusionMeta>({
      {"{}", "missing field `first_included_turn`"},
      {R"({"first_included_turn":3})", "missing field `consecutive_inclusions`"},
      {R"({"first_included_turn":1,"consecutive_inclusions":1,"user_approved":null})",
       "invalid type: null, expected a boolean"},
      {R"({"first_included_turn":1,"consecutive_inclusions":1,"starred":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"first_included_turn":1,"consecutive_inclusions":1,"starred":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"first_included_turn":1.0,"consecutive_inclusions":1})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"first_included_turn":1e2,"consecutive_inclusions":1})",
       "invalid type: floating point `100.0`, expected u32"},
      {R"({"first_included_turn":-1,"consecutive_inclusions":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"first_included_turn":4294967296,"consecutive_inclusions":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"first_included_turn":null,"consecutive_inclusions":1})", "invalid type: null, expected u32"},
      {R"({"first_included_turn":1,"consecutive_inclusions":1,"original_score":"high"})",
       "invalid type: string \"high\", expected f32"},
      {R"({"first_included_turn":1,"consecutive_inclusions":1,"starred":true,"starred":true})",
       "duplicate field `starred`", Also::buffered_only},
      {"[5]", "invalid length 1, expected struct InclusionMeta with 6 elements"},
      {"[]", "invalid length 0, expected struct InclusionMeta with 6 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct InclusionMeta"},
  });
}

TEST(InclusionMeta, OverlongArrayIsRefusedInEachSourcesWords) {
  const std::string seven = "[1,2,3,0.5,true,false,9]";
  auto r = mt::read_three<InclusionMeta>(seven);
  ASSERT_FALSE(r.text.has_value());
  EXPECT_EQ(r.text.error().message(), "trailing characters");
  EXPECT_EQ(r.value->error().message(), "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(r.buffered->error().message(), "invalid length 7, expected 6 elements in sequence");
}

// --- node references -------------------------------------------------------------------

TEST(NodeReferences, ColumnTextReadsAndWritesBack) {
  for (const char* text : {"[]", " [ ] ", "\t[\n]\r\n"}) {
    auto refs = store::context_refs_from_str(text);
    ASSERT_TRUE(refs.has_value()) << text;
    EXPECT_TRUE(refs->empty());
    EXPECT_EQ(store::write_context_refs_json(*refs), "[]");
  }
  const std::string column = std::string("[{\"id\":\"") + kId + "\"},{\"id\":\"" + kId2 + "\",\"source_doc_id\":null}]";
  auto refs = store::context_refs_from_str(column);
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ(store::write_context_refs_json(*refs), std::string("[{\"id\":\"") + kId + "\"},{\"id\":\"" + kId2 + "\"}]");
  EXPECT_EQ(store::context_refs_to_value(*refs), *json::parse(store::write_context_refs_json(*refs)));
}

TEST(NodeReferences, UnreadableColumnsFailWhole) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {"", "EOF while parsing a value"},
      {"[] x", "trailing characters"},
      {"[5]", "invalid type: integer `5`, expected struct ContextRef"},
      // one bad id empties the whole list: no partial list comes back
      {std::string("[{\"id\":\"") + kId + "\"},{\"id\":\"xyz\"},{\"id\":\"" + kId2 + "\"}]",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], "
       "found `x` at 1"},
      {R"([{"id":5}])", "invalid type: integer `5`, expected a formatted UUID string"},
  };
  for (const auto& c : cases) {
    auto refs = store::context_refs_from_str(c.text);
    ASSERT_FALSE(refs.has_value()) << c.text;
    EXPECT_EQ(refs.error().message(), c.message) << c.text;
  }
}

TEST(NodeReferences, IdSpellingsAreNormalisedOnWrite) {
  for (const std::string spelling :
       {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}",
        "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301", "3f2504e04f8941d39a0c0305e82c3301"}) {
    mt::expect_rewritten<RulesetRef>(
        "{\"id\":" + q(spelling) + ",\"version_id\":" + q(spelling) + "}",
        std::string("{\"id\":\"") + kId + "\",\"version_id\":\"" + kId + "\",\"approved\":false}");
  }
}

TEST(NodeReferences, Rewrites) {
  const std::string id = q(kId);
  const std::string v = q(kId2);
  mt::expect_rewrites<RulesetRef>({
      {"{\"version_id\":" + v + ",\"id\":" + id + ",\"approved_at_turn\":4294967295,\"extra\":[{}]}",
       "{\"id\":" + id + ",\"version_id\":" + v + ",\"approved\":false,\"approved_at_turn\":4294967295}"},
      {"[" + id + "," + v + ",true,7]",
       "{\"id\":" + id + ",\"version_id\":" + v + ",\"approved\":true,\"approved_at_turn\":7}"},
      {"{\"id\":" + id + ",\"version_id\":" + v + ",\"approved_at_turn\":null,\"approved\":true}",
       "{\"id\":" + id + ",\"version_id\":" + v + ",\"approved\":true}"},
  });
  mt::expect_rewrites<ContextRef>({
      {"[" + id + "]", "{\"id\":" + id + "}"},
      {"{\"inclusion\":null,\"id\":" + id + ",\"source_doc_id\":null}", "{\"id\":" + id + "}"},
      {"{\"inclusion\":[1,2],\"id\":" + id + ",\"source_doc_id\":" + v + "}",
       "{\"id\":" + id + ",\"source_doc_id\":" + v +
           ",\"inclusion\":{\"first_included_turn\":1,\"consecutive_inclusions\":2,\"user_approved\":false,"
           "\"starred\":false}}"},
  });
  mt::expect_rewrites<AttachmentRef>({
      {"{\"id\":" + id + ",\"filename\":\"\",\"mime_type\":\"x/y\",\"size_bytes\":18446744073709551615}",
       "{\"id\":" + id + ",\"filename\":\"\",\"mime_type\":\"x/y\",\"size_bytes\":18446744073709551615}"},
      {"{\"size_bytes\":null,\"mime_type\":\"a\",\"filename\":\"f\",\"id\":" + id + "}",
       "{\"id\":" + id + ",\"filename\":\"f\",\"mime_type\":\"a\"}"},
  });
}

TEST(NodeReferences, Errors) {
  const std::string id = q(kId);
  const std::string v = q(kId2);
  mt::expect_errors<RulesetRef>({
      {"{\"id\":" + id + ",\"version_id\":" + v + ",\"approved\":null}", "invalid type: null, expected a boolean"},
      {"{\"id\":" + id + ",\"version_id\":" + v + ",\"approved_at_turn\":4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{\"id\":" + id + ",\"version_id\":" + v + ",\"approved_at_turn\":-1}",
       "invalid value: integer `-1`, expected u32"},
      {"{\"id\":" + id + ",\"version_id\":" + v + ",\"approved_at_turn\":3.0}",
       "invalid type: floating point `3.0`, expected u32"},
      {"{\"id\":" + id + "}", "missing field `version_id`"},
      {"[" + id + "]", "invalid length 1, expected struct RulesetRef with 4 elements"},
  });
  mt::expect_errors<AttachmentRef>({
      {"{\"mime_type\":\"a\"}", "missing field `id`"},
      {"{\"id\":" + id + ",\"filename\":\"a\",\"filename\":\"b\",\"mime_type\":\"m\"}", "duplicate field `filename`",
       Also::buffered_only},
      {"{\"id\":" + id + ",\"filename\":null,\"mime_type\":\"m\"}", "invalid type: null, expected a string"},
      {"{\"id\":" + id + ",\"filename\":\"f\",\"mime_type\":\"m\",\"size_bytes\":1e3}",
       "invalid type: floating point `1000.0`, expected u64"},
      {"{\"id\":" + id + ",\"filename\":\"f\",\"mime_type\":\"m\",\"size_bytes\":-1}",
       "invalid value: integer `-1`, expected u64"},
      {"{\"id\":" + id + ",\"filename\":\"f\",\"mime_type\":\"m\",\"size_bytes\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"{\"id\":" + id + ",\"filename\":\"f\",\"mime_type\":\"m\",\"inclusion\":{}}",
       "missing field `first_included_turn`"},
  });
  mt::expect_errors<ContextRef>({
      {"[]", "invalid length 0, expected struct ContextRef with 3 elements"},
      {"{\"id\":\"abcdef\"}", "UUID parsing failed: invalid length: expected length 32 for simple format, found 6"},
      {"{\"id\":\"3f2504e0-4f89-41d3-9a0c0305e82c3301\"}",
       "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"{\"id\":\"3f2504e0-4f89-41d3-9a0c-0305e82c330\"}",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {"true", "invalid type: boolean `true`, expected struct ContextRef"},
  });
}

TEST(NodeReferences, FilenameEscapesAndReadsBack) {
  AttachmentRef ref{uuid(kId), "a\"b\\c\nd\x01\xC3\xA9/", "text/plain", std::nullopt, std::nullopt};
  const std::string text = store::write_attachment_refs_json({ref});
  EXPECT_EQ(text, std::string("[{\"id\":\"") + kId +
                      "\",\"filename\":\"a\\\"b\\\\c\\nd\\u0001\xC3\xA9/\",\"mime_type\":\"text/plain\"}]");
  auto back = store::attachment_refs_from_str(text);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front(), ref);
}

// --- context chunks ---------------------------------------------------------------------

TEST(ContextChunkRef, WrittenFormKeepsOnlyPresentMembersInDeclarationOrder) {
  ContextChunkRef chunk;
  chunk.chunk_id = uuid(kId);
  chunk.relevance_score = 0.5f;
  chunk.source_range = store::SourceRange{0, 120};
  chunk.title = "T";
  chunk.chunk_type = "document";
  EXPECT_EQ(json::to_text(chunk),
            std::string("{\"chunk_id\":\"") + kId +
                "\",\"relevance_score\":0.5,\"source_range\":[0,120],\"title\":\"T\",\"chunk_type\":\"document\"}");
  mt::expect_round_trip(chunk);
}

TEST(ContextChunkRef, Rewrites) {
  const std::string id = q(kId);
  const std::string head = "{\"chunk_id\":" + id;
  mt::expect_rewrites<ContextChunkRef>({
      {head + "}", head + "}"},
      {"{\"chunk_id\":\"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}\"}", head + "}"},
      {"{\"chunk_id\":\"urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301\"}", head + "}"},
      {"{\"chunk_id\":\"3f2504e04f8941d39a0c0305e82c3301\"}", head + "}"},
      {head + ",\"relevance_score\":1}", head + ",\"relevance_score\":1.0}"},
      {head + ",\"relevance_score\":0.1}", head + ",\"relevance_score\":0.1}"},
      {head + ",\"relevance_score\":-2.5}", head + ",\"relevance_score\":-2.5}"},
      {head + ",\"relevance_score\":1e39}", head + ",\"relevance_score\":null}"},
      {head + ",\"source_range\":[7,3]}", head + ",\"source_range\":[7,3]}"},
      {head + ",\"source_range\":[0,18446744073709551615]}", head + ",\"source_range\":[0,18446744073709551615]}"},
      {head + ",\"source_range\":null,\"title\":null,\"inclusion\":null}", head + "}"},
      {head + ",\"title\":\"\"}", head + ",\"title\":\"\"}"},
      {"{\"content\":{\"a\":[{\"b\":null}]},\"chunk_id\":" + id + "}", head + "}"},
      {"{\"chunk_type\":\"custom\",\"app_name\":\"Mail\",\"source\":\"s\",\"title\":\"t\",\"chunk_id\":" + id + "}",
       head + ",\"title\":\"t\",\"source\":\"s\",\"app_name\":\"Mail\",\"chunk_type\":\"custom\"}"},
      {"[" + id + "]", head + "}"},
      {"[" + id + ",null,0.5]", head + ",\"relevance_score\":0.5}"},
  });
  // An infinite score is absent after the next read.
  const auto inf = mt::read_ok<ContextChunkRef>(head + ",\"relevance_score\":1e39}");
  EXPECT_FALSE(mt::read_ok<ContextChunkRef>(json::to_text(inf)).relevance_score.has_value());
}

TEST(ContextChunkRef, Errors) {
  const std::string id = q(kId);
  const std::string head = "{\"chunk_id\":" + id;
  mt::expect_errors<ContextChunkRef>({
      {"{}", "missing field `chunk_id`"},
      {"{\"chunk_id\":null}", "invalid type: null, expected a formatted UUID string"},
      {head + ",\"source_doc_id\":7}", "invalid type: integer `7`, expected a formatted UUID string"},
      {head + ",\"title\":null,\"title\":\"x\"}", "duplicate field `title`", Also::buffered_only},
      {head + ",\"title\":5}", "invalid type: integer `5`, expected a string"},
      {head + ",\"relevance_score\":\"0.5\"}", "invalid type: string \"0.5\", expected f32"},
      {head + ",\"source_range\":{\"start\":1}}", "invalid type: map, expected a tuple of size 2"},
      {head + ",\"source_range\":[]}", "invalid length 0, expected a tuple of size 2"},
      {head + ",\"source_range\":[1]}", "invalid length 1, expected a tuple of size 2"},
      {head + ",\"source_range\":[-1,2]}", "invalid value: integer `-1`, expected usize"},
      {head + ",\"source_range\":[1.5,2]}", "invalid type: floating point `1.5`, expected usize"},
      {head + ",\"source_range\":[1e2,2]}", "invalid type: floating point `100.0`, expected usize"},
      {head + ",\"inclusion\":{\"first_included_turn\":1}}", "missing field `consecutive_inclusions`"},
      {"[]", "invalid length 0, expected struct ContextChunkRef with 9 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct ContextChunkRef"},
  });
}

TEST(ContextChunkRef, OverlongArraysAreRefusedInEachSourcesWords) {
  const std::string id = q(kId);
  struct Case {
    std::string text;
    std::size_t count;
    std::size_t members;
  };
  for (const auto& c : std::vector<Case>{
           {"{\"chunk_id\":" + id + ",\"source_range\":[1,2,3]}", 3, 2},
           {"[" + id + ",null,null,null,null,null,null,null,null,null]", 10, 9},
       }) {
    auto r = mt::read_three<ContextChunkRef>(c.text);
    ASSERT_FALSE(r.text.has_value()) << c.text;
    EXPECT_EQ(r.text.error().message(), "trailing characters");
    EXPECT_EQ(r.value->error().message(),
              "invalid length " + std::to_string(c.count) + ", expected fewer elements in array");
    EXPECT_EQ(r.buffered->error().message(), "invalid length " + std::to_string(c.count) + ", expected " +
                                                 std::to_string(c.members) + " elements in sequence");
  }
}

TEST(ContextChunkRef, ListReaders) {
  const std::string list = std::string("[{\"chunk_id\":\"") + kId + "\"},[\"" + kId2 + "\",null,0.25]]";
  auto from_text = store::context_chunk_ref_from_str(list);
  ASSERT_TRUE(from_text.has_value());
  ASSERT_EQ(from_text->size(), 2u);
  EXPECT_EQ((*from_text)[1].relevance_score, 0.25f);
  EXPECT_EQ(store::context_chunk_ref_from_value(*json::parse(list)), from_text);
  EXPECT_EQ(store::context_chunk_ref_from_content(*json::parse_buffered(list)), from_text);

  EXPECT_EQ(store::context_chunk_ref_from_str("[]").value(), std::vector<ContextChunkRef>{});
  auto null_list = store::context_chunk_ref_from_str("null");
  ASSERT_FALSE(null_list.has_value());
  EXPECT_EQ(null_list.error().display(), "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(store::context_chunk_ref_from_value(json::Value()).error().display(),
            "invalid type: null, expected a sequence");
  auto comma = store::context_chunk_ref_from_str(std::string("[{\"chunk_id\":\"") + kId + "\"},]");
  ASSERT_FALSE(comma.has_value());
  EXPECT_EQ(comma.error().message(), "trailing comma");
}

}  // namespace
