// Parsed values own their strings, arrays and objects: copies are deep,
// assignment from a part of the value itself is safe, and equality keeps the
// form a number was read in.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/json.hpp"

namespace {

using support::json::Value;
namespace json = support::json;

Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().display();
  return v ? std::move(*v) : Value();
}

TEST(JsonValue, CopiesAreDeepAndMovesLeaveNull) {
  const Value original = parsed(R"({"list":[1,"two",{"three":3}],"name":"a name longer than sixteen bytes"})");
  Value copy = original;
  ASSERT_EQ(copy, original);

  (*copy.if_object())["name"] = Value("changed");
  copy.if_object()->at("list").if_array()->push_back(Value(4));
  *(*copy.if_object()->at("list").if_array())[1].if_string() += "!";
  EXPECT_EQ(json::to_string(original), R"({"list":[1,"two",{"three":3}],"name":"a name longer than sixteen bytes"})");
  EXPECT_EQ(json::to_string(copy), R"({"list":[1,"two!",{"three":3},4],"name":"changed"})");
  EXPECT_NE(copy, original);

  Value moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_EQ(json::to_string(moved), R"({"list":[1,"two!",{"three":3},4],"name":"changed"})");
}

TEST(JsonValue, AssignmentFromAPartOfItself) {
  Value v = parsed(R"({"outer":[{"inner":"a string long enough to own its bytes"},[1,2]]})");
  v = v.if_object()->at("outer");  // a copy of a member replaces the object holding it
  EXPECT_EQ(json::to_string(v), R"([{"inner":"a string long enough to own its bytes"},[1,2]])");
  v = std::move((*v.if_array())[0]);  // an element moved over the array holding it
  EXPECT_EQ(json::to_string(v), R"({"inner":"a string long enough to own its bytes"})");
  v = v;  // NOLINT(misc-redundant-expression): self-assignment keeps the value
  v = std::move(v);
  EXPECT_EQ(json::to_string(v), R"({"inner":"a string long enough to own its bytes"})");
}

TEST(JsonValue, EqualityKeepsTheFormOfNumbers) {
  struct Case {
    Value a;
    Value b;
    bool equal;
  };
  const Case cases[] = {
      {Value(5), Value(5u), true},  // a non-negative integer is unsigned whatever its C++ type
      {Value(5u), Value(5.0), false},
      {Value(-5), Value(-5.0), false},
      {Value(), Value(false), false},
      {Value(""), Value(json::Array{}), false},
      {Value(json::Array{}), Value(json::Object{}), false},
      {parsed("[1,{\"a\":null}]"), parsed("[1, {\"a\": null}]"), true},
      {parsed(R"({"a":1})"), parsed(R"({"a":1.0})"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << json::to_string(c.a) << " vs " << json::to_string(c.b);
  }
}

}  // namespace
