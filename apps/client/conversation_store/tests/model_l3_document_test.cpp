// The generative-interface document: its normalised written form, the
// accepted shapes and the messages of its readers.

#include <gtest/gtest.h>

#include <string>

#include "model_test_support.hpp"

namespace {

using mt::Also;
using store::L3Document;
using store::L3Node;
using store::L3NodeType;
namespace json = support::json;

constexpr const char* kAllKinds =
    "`smart_text`, `hero_section`, `code_display`, `data_grid`, `info_card`, `alert_banner`, `quote_block`, "
    "`step_list`, `accordion`, `metric_card`, `comparison`, `progress_card`, `link_list`, `action_panel`, "
    "`custom_panel`, `user_prompt`";

TEST(L3Document, WrittenInOneNormalisedForm) {
  mt::expect_rewrites<L3Document>({
      {" {\n \"nodes\" : [ ] ,\t\"version\" : 1 }\n", R"({"version":1,"nodes":[]})"},
      {R"({"version":1,"nodes":[{"content":"Hi","type":"smart_text","id":"node-0","props":{"b":1,"a":2}}]})",
       R"({"version":1,"nodes":[{"id":"node-0","type":"smart_text","props":{"a":2,"b":1},"content":"Hi"}]})"},
      // null and absent are none and left out; empty texts and objects are values
      {R"({"version":1,"nodes":[{"id":"","type":"user_prompt","props":null,"content":null,"created_at":null,"updated_at":null}]})",
       R"({"version":1,"nodes":[{"id":"","type":"user_prompt"}]})"},
      {R"({"version":1,"nodes":[{"id":"n","type":"info_card","props":{},"content":""}]})",
       R"({"version":1,"nodes":[{"id":"n","type":"info_card","props":{},"content":""}]})"},
      // keys the document does not know are dropped at both levels
      {R"({"theme":{"dark":true},"version":2,"nodes":[{"id":"n","type":"accordion","style":[1]}]})",
       R"({"version":2,"nodes":[{"id":"n","type":"accordion"}]})"},
      // a repeated key inside props keeps its last value
      {R"({"version":1,"nodes":[{"id":"n","type":"comparison","props":{"a":1,"a":2}}]})",
       R"({"version":1,"nodes":[{"id":"n","type":"comparison","props":{"a":2}}]})"},
      // two nodes may share an id; order is kept
      {R"({"version":1,"nodes":[{"id":"x","type":"step_list"},{"id":"x","type":"link_list"}]})",
       R"({"version":1,"nodes":[{"id":"x","type":"step_list"},{"id":"x","type":"link_list"}]})"},
      {R"({"version":4294967295,"nodes":[{"id":"t","type":"custom_panel","created_at":-1,"updated_at":9223372036854775807}]})",
       R"({"version":4294967295,"nodes":[{"id":"t","type":"custom_panel","created_at":-1,"updated_at":9223372036854775807}]})"},
      // numbers inside props: integers stay integers, doubles keep ".0"
      {R"({"version":1,"nodes":[{"id":"n","type":"metric_card","props":{"v":[1,-2,2.50,1e16,0.00001,"s\/"]}}]})",
       R"({"version":1,"nodes":[{"id":"n","type":"metric_card","props":{"v":[1,-2,2.5,1e+16,0.00001,"s/"]}}]})"},
  });
}

TEST(L3Document, SmallestAnswerDocument) {
  L3Document doc{1, {L3Node{"node-0", L3NodeType::smart_text, std::nullopt, "Hello", std::nullopt, std::nullopt}}};
  std::string out;
  store::write_l3_document_json(doc, out);
  EXPECT_EQ(out, R"({"version":1,"nodes":[{"id":"node-0","type":"smart_text","content":"Hello"}]})");
}

TEST(L3Document, EveryKindHasItsText) {
  const auto& names = json::EnumNames<L3NodeType>::names;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const auto type = static_cast<L3NodeType>(k);
    EXPECT_EQ(store::json_text(type), names[k]);
    const auto node = mt::read_ok<L3Node>("{\"id\":\"n\",\"type\":\"" + std::string(names[k]) + "\"}");
    EXPECT_EQ(node.type, type);
  }
}

TEST(L3Document, Errors) {
  const std::string unknown_tail = std::string(", expected one of ") + kAllKinds;
  mt::expect_errors<L3Document>({
      {R"({"version":1,"nodes":[{"id":"n","type":"chart"}]})", "unknown variant `chart`" + unknown_tail},
      {R"({"version":1,"nodes":[{"id":"n","type":"Smart_Text"}]})", "unknown variant `Smart_Text`" + unknown_tail},
      {R"({"version":1,"nodes":[{"id":"a","id":"b","type":"smart_text"}]})", "duplicate field `id`",
       Also::buffered_only},
      {R"({"version":1,"version":1,"nodes":[]})", "duplicate field `version`", Also::buffered_only},
      {R"({"version":4294967296,"nodes":[]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":-1,"nodes":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1.0,"nodes":[]})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":1e0,"nodes":[]})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":18446744073709551616,"nodes":[]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {R"({"version":"1","nodes":[]})", "invalid type: string \"1\", expected u32"},
      {R"({"version":1,"nodes":[{"id":"n","type":"smart_text","created_at":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"version":1,"nodes":[{"id":"n","type":"smart_text","updated_at":1.5}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {"{}", "missing field `version`"},
      {R"({"version":1})", "missing field `nodes`"},
      {R"({"version":1,"nodes":[{}]})", "missing field `id`"},
      {R"({"version":1,"nodes":[{"id":"n"}]})", "missing field `type`"},
      {R"({"version":1,"nodes":[{"id":null,"type":"smart_text"}]})", "invalid type: null, expected a string"},
      {R"({"version":1,"nodes":[{"id":"n","type":"smart_text","content":3}]})",
       "invalid type: integer `3`, expected a string"},
      {R"({"version":1,"nodes":null})", "invalid type: null, expected a sequence"},
      {R"({"version":1,"nodes":{}})", "invalid type: map, expected a sequence"},
      {R"({"version":1,"nodes":[7]})", "invalid type: integer `7`, expected struct L3Node"},
      {"null", "invalid type: null, expected struct L3Document"},
  });
}

TEST(L3Document, KindGivenAsNeitherTextNorObject) {
  // The tree readers name what they wanted; the text reader gives its syntax
  // message.
  const std::string doc = R"({"version":1,"nodes":[{"id":"n","type":5}]})";
  auto r = mt::read_three<L3Document>(doc);
  ASSERT_FALSE(r.text.has_value());
  EXPECT_EQ(r.text.error().message(), "expected value");
  EXPECT_EQ(r.value->error().message(), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(r.buffered->error().message(), "invalid type: integer `5`, expected string or map");
}

TEST(L3Document, CommandTextAndOptionalFieldReaders) {
  auto trailing = store::l3_document_from_str(R"({"version":1,"nodes":[]} x)");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message(), "trailing characters");
  auto null_text = store::l3_document_from_str("null");
  ASSERT_FALSE(null_text.has_value());
  EXPECT_EQ(null_text.error().display(), "invalid type: null, expected struct L3Document at line 1 column 4");

  // As the optional member of an answer, null means no document.
  EXPECT_EQ(store::l3_document_from_value(json::Value()).value(), std::nullopt);
  EXPECT_EQ(store::l3_content_field_from_content(json::Buffered()).value(), std::nullopt);
  EXPECT_EQ(store::l3_document_from_value(json::Value("doc")).error().message(),
            "invalid type: string \"doc\", expected struct L3Document");
  const auto doc = store::l3_document_from_value(*json::parse(R"({"version":3,"nodes":[]})"));
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  EXPECT_EQ((*doc)->version, 3u);
}

TEST(L3Document, NestingLimitCountsEveryLevelOfTheText) {
  // document, nodes array and node object are three levels; props fill the rest.
  auto with_props = [](std::size_t depth) {
    return R"({"version":1,"nodes":[{"id":"n","type":"smart_text","props":)" + mt::nested_arrays(depth) + "}]}";
  };
  EXPECT_TRUE(store::l3_document_from_str(with_props(124)).has_value());
  auto deep = store::l3_document_from_str(with_props(125));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

}  // namespace
