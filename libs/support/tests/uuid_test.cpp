#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

namespace {

using support::Uuid;

TEST(UuidParse, AcceptsEveryStandardFormAndWritesLowerHyphenated) {
  const std::string canonical = "550e8400-e29b-41d4-a716-446655440000";
  const char* inputs[] = {
      "550e8400-e29b-41d4-a716-446655440000",
      "550E8400-E29B-41D4-A716-446655440000",
      "550e8400E29B41d4A716446655440000",
      "{550e8400-e29b-41d4-a716-446655440000}",
      "{550E8400-E29B-41D4-A716-446655440000}",
      "urn:uuid:550e8400-e29b-41d4-a716-446655440000",
      "urn:uuid:550E8400-e29b-41D4-a716-446655440000",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    auto id = Uuid::parse(input);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(id->to_string(), canonical);
    EXPECT_EQ(id->simple(), "550e8400e29b41d4a716446655440000");
    EXPECT_EQ(fmt::format("{}", *id), canonical);
  }
  auto first = Uuid::parse(inputs[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes()[0], 0x55);
  EXPECT_EQ(first->bytes()[15], 0x00);
  EXPECT_EQ(first->version(), 4);
}

TEST(UuidParse, ReadsBackWhatItWrites) {
  for (int i = 0; i < 200; ++i) {
    const Uuid id = Uuid::v4();
    auto back = Uuid::parse(id.to_string());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, id);
    auto simple = Uuid::parse(id.simple());
    ASSERT_TRUE(simple.has_value());
    EXPECT_EQ(*simple, id);
  }
}

struct ErrorCase {
  std::string input;
  std::string message;
};

TEST(UuidParse, ReportsWhichRuleIsBroken) {
  const std::string lead = "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], ";
  const ErrorCase cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"abc", "invalid length: expected length 32 for simple format, found 3"},
      {"550e8400e29b41d4a716446655440000aa", "invalid length: expected length 32 for simple format, found 34"},
      {"zz", lead + "found `z` at 1"},
      {"abcz", lead + "found `z` at 4"},
      {"{zz}", lead + "found `z` at 2"},
      {"urn:uuid:zz", lead + "found `z` at 10"},
      {"550e8400-e29b-41d4-a716-44665544000g", lead + "found `g` at 36"},
      {"{550e8400-e29b-41d4-a716-44665544000g}", lead + "found `g` at 37"},
      // A prefix in upper case is no prefix: its first letter is the fault.
      {"URN:UUID:550e8400-e29b-41d4-a716-446655440000", lead + "found `U` at 1"},
      // A lone brace is not a pair.
      {"{550e8400-e29b-41d4-a716-446655440000", lead + "found `{` at 1"},
      // Non-ASCII characters are shown whole, at their byte position.
      {"ab\xC3\xA9", lead + "found `\xC3\xA9` at 3"},
      {"{\xE2\x82\xAC}", lead + "found `\xE2\x82\xAC` at 2"},
      // A byte that starts no character is shown as U+FFFD.
      {"a\xFF", lead + "found `\xEF\xBF\xBD` at 2"},
      {"-", "invalid group count: expected 5, found 2"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:550e8400e29b41d4a716446655440000", "invalid group count: expected 5, found 1"},
      {"550e8400-e29b-41d4-a716", "invalid group count: expected 5, found 4"},
      {"550e8400-e29b-41d4-a716-4466-55440000", "invalid group count: expected 5, found 6"},
      {"550e840-0e29b-41d4-a716-446655440000", "invalid group length in group 0: expected 8, found 7"},
      {"550e8400e-29b-41d4-a716-44665544000", "invalid group length in group 0: expected 8, found 9"},
      {"550e8400-e29b4-1d4-a716-446655440000", "invalid group length in group 1: expected 4, found 5"},
      {"550e8400-e29b-41d-4a716-446655440000", "invalid group length in group 2: expected 4, found 3"},
      {"550e8400-e29b-41d4-a7164-46655440000", "invalid group length in group 3: expected 4, found 5"},
      {"550e8400-e29b-41d4-a716-4466554400001", "invalid group length in group 4: expected 12, found 13"},
      {"550e8400-e29b-41d4-a716-4466554400", "invalid group length in group 4: expected 12, found 10"},
      // The last group's count is taken over the whole input, braces or
      // prefix included.
      {"{550e8400-e29b-41d4-a716-44665544000}", "invalid group length in group 4: expected 12, found 13"},
      {"urn:uuid:550e8400-e29b-41d4-a716-446", "invalid group length in group 4: expected 12, found 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto id = Uuid::parse(c.input);
    ASSERT_FALSE(id.has_value()) << id->to_string();
    EXPECT_EQ(id.error().message(), c.message);
    EXPECT_EQ(fmt::format("{}", id.error()), c.message);
  }
}

TEST(UuidParse, KeepsTheErrorFields) {
  auto id = Uuid::parse("550e8400-e29b-41d4-a7164-46655440000");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().kind, support::UuidError::Kind::invalid_group_length);
  EXPECT_EQ(id.error().group, 3u);
  EXPECT_EQ(id.error().expected, 4u);
  EXPECT_EQ(id.error().found, 5u);
}

TEST(UuidMake, V4HasVersionAndVariantBitsAndDoesNotRepeat) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 2000; ++i) {
    const Uuid id = Uuid::v4();
    EXPECT_EQ(id.version(), 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    EXPECT_EQ(id.to_string()[14], '4');
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(UuidMake, V5MatchesKnownNameBasedIds) {
  struct Case {
    Uuid name_space;
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {support::uuid_namespace_dns, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {support::uuid_namespace_dns, "", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
      {support::uuid_namespace_url, "https://example.com/a", "6639460f-3425-5329-8097-a58f06127860"},
      {support::uuid_namespace_oid, "1.3.6.1", "1447fa61-5277-5fef-a9b3-fbc6e44f4af3"},
      {support::uuid_namespace_x500, "cn=x", "a951fb6d-5aab-5a72-8e2e-9aa8df8d1f8f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid id = Uuid::v5(c.name_space, c.name);
    EXPECT_EQ(id.to_string(), c.expected);
    EXPECT_EQ(id.version(), 5);
  }
}

TEST(UuidValue, OrdersByBytesAndHashesByValue) {
  const Uuid low = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  const Uuid high = *Uuid::parse("ff000000-0000-0000-0000-000000000000");
  EXPECT_LT(low, high);
  EXPECT_LT(Uuid{}, low);
  EXPECT_TRUE(Uuid{}.is_nil());
  EXPECT_FALSE(low.is_nil());
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");

  const std::set<Uuid> ordered = {high, low, Uuid{}};
  EXPECT_EQ(*ordered.begin(), Uuid{});
  EXPECT_EQ(*ordered.rbegin(), high);

  const Uuid same = *Uuid::parse("{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(std::hash<Uuid>{}(low), std::hash<Uuid>{}(same));
  std::unordered_set<Uuid> set = {low, same, high};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
