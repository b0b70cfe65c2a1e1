// Reading JSON text: malformed text, positions, numbers, strings and the
// nesting limit.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json_test_records.hpp"
#include "support/json.hpp"

namespace {

using support::json::Buffered;
using support::json::JsonReadError;
using support::json::Position;
using support::json::Value;
namespace json = support::json;

struct MalformedCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

TEST(JsonText, MalformedTextGivesMessageAndPosition) {
  const std::vector<MalformedCase> cases = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"[1,2", "EOF while parsing a list", 1, 4},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"trux", "expected ident", 1, 4},
      {"x", "expected value", 1, 1},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,2}", "key must be a string", 1, 8},
      {"[1] x", "trailing characters", 1, 5},
      {"01", "invalid number", 1, 2},
      {"-x", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1ex", "invalid number", 1, 3},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12\"", "EOF while parsing a string", 1, 6},
      {"\"\\u12zz\"", "invalid escape", 1, 7},
      {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"\xc3\"", "invalid unicode code point", 1, 2},
      {"{\n  \"a\": x\n}", "expected value", 2, 8},
      {"[\n1,\n\n2 3]", "expected `,` or `]`", 4, 3},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(r.error().position(), (Position{c.line, c.column})) << c.text;
    EXPECT_EQ(r.error().display(),
              c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column))
        << c.text;
  }
}

TEST(JsonText, StringsDecodeEscapesAndSurrogatePairs) {
  auto v = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac", "\ud83d\ude00", "plain é€😀"])");
  ASSERT_TRUE(v) << v.error().display();
  const auto& a = *v->if_array();
  EXPECT_EQ(*a[0].if_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(*a[1].if_string(), "é€");
  EXPECT_EQ(*a[2].if_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(*a[3].if_string(), "plain é€😀");
}

TEST(JsonText, NumbersKeepTheirForm) {
  auto v = json::parse(
      "[0, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808, "
      "-9223372036854775809, 1.5, 1e2, -2, 1e-400]");
  ASSERT_TRUE(v) << v.error().display();
  const auto& a = *v->if_array();
  EXPECT_EQ(a[0], Value(0u));
  ASSERT_TRUE(a[1].is_f64());  // a negative zero has no integer form
  EXPECT_TRUE(std::signbit(*a[1].if_f64()));
  EXPECT_EQ(a[2], Value(18446744073709551615ull));
  EXPECT_EQ(a[3], Value(18446744073709551616.0));
  EXPECT_EQ(a[4], Value(static_cast<long long>(INT64_MIN)));
  EXPECT_EQ(a[5], Value(-9223372036854775809.0));
  EXPECT_EQ(a[6], Value(1.5));
  EXPECT_EQ(a[7], Value(100.0));
  EXPECT_EQ(a[8], Value(-2));
  EXPECT_EQ(a[9], Value(0.0));
}

TEST(JsonText, ParsedObjectsKeepLastOfRepeatedKeysInByteOrder) {
  auto v = json::parse(R"({"b":1,"a":2,"a":3,"\u00e9":4,"Z":5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v), R"({"Z":5,"a":3,"b":1,"é":4})");
  auto b = json::parse_buffered(R"({"b":1,"a":2,"a":3})");
  ASSERT_TRUE(b);
  EXPECT_EQ(json::to_string(*b), R"({"b":1,"a":2,"a":3})");
  EXPECT_EQ(json::to_value(*b), *json::parse(R"({"a":3,"b":1})"));
}

std::string nested(int depth, std::string_view open, std::string_view close, std::string_view middle = "") {
  std::string s;
  for (int k = 0; k < depth; ++k) s += open;
  s += middle;
  for (int k = 0; k < depth; ++k) s += close;
  return s;
}

TEST(JsonText, NestingLimitIs127Levels) {
  EXPECT_TRUE(json::parse(nested(127, "[", "]")));
  auto r = json::parse(nested(128, "[", "]"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
  EXPECT_EQ(r.error().position(), (Position{1, 128}));
  auto objects = json::parse(nested(128, "{\"a\":", "}"));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().message(), "recursion limit exceeded");

  // The record's own object counts as a level.
  const std::string head = R"({"tool_name":"t","status":"planned","started_at":"s","arguments":)";
  EXPECT_TRUE(json::read_from_text<jt::Operation>(head + nested(126, "[", "]") + "}"));
  auto deep = json::read_from_text<jt::Operation>(head + nested(127, "[", "]") + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

TEST(JsonText, UndeclaredMembersAreSkippedAtAnyDepth) {
  const std::string deep = nested(5000, "[{\"k\":", "}]", "1");
  auto r = json::read_from_text<jt::Image>(R"({"zzz":)" + deep + R"(,"data":"d","zzz":1,"mime_type":"m"})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->data, "d");
  EXPECT_EQ(r->mime_type, "m");
  // Skipped values are still checked for well-formedness.
  auto bad = json::read_from_text<jt::Image>(R"({"zzz":[1,{"a" 2}],"data":"d","mime_type":"m"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "expected `:` at line 1 column 16");
}

}  // namespace
