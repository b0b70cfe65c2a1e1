// The Oniguruma wrapper: groups, searching, replacing and the class options.

#include "support/regex.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

Regex compiled(std::string_view pattern, RegexOptions options = {}) {
  auto re = Regex::compile(pattern, options);
  EXPECT_TRUE(re.has_value()) << pattern << ": " << re.error();
  return std::move(*re);
}

TEST(Regex, GroupsNumberedAndNamed) {
  const auto re = compiled(R"((?<key>\w+)=(\d+)?;)");
  EXPECT_EQ(re.group_count(), 2u);
  EXPECT_EQ(re.group_number("key"), 1u);
  EXPECT_EQ(re.group_number("nothing"), std::nullopt);

  auto m = re.search("skip a=12; b=;", 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->text(), "a=12;");
  EXPECT_EQ(m->begin(), 5u);
  EXPECT_EQ(m->group(1), "a");
  EXPECT_EQ(m->group(2), "12");
  EXPECT_EQ(m->group(3), std::nullopt);  // no such group

  m = re.search("skip a=12; b=;", m->end());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->group(1), "b");
  EXPECT_EQ(m->group(2), std::nullopt);  // took no part
  EXPECT_FALSE(re.search("skip a=12; b=;", 15).has_value());
}

TEST(Regex, ReplaceAllAndFindAll) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    std::string_view replacement;
    std::string_view want;
  };
  const Case cases[] = {
      {R"(\s+)", "a  b\tc\n", " ", "a b c "},
      {"x*", "abc", "-", "-a-b-c-"},  // empty matches advance by one character
      {"x*", "é€", "-", "-é-€-"},     // ... by a whole character
      {"[0-9]+", "no digits", "#", "no digits"},
      {"é", "café é", "e", "cafe e"},
  };
  for (const auto& c : cases) EXPECT_EQ(compiled(c.pattern).replace_all(c.text, c.replacement), c.want) << c.pattern;

  const auto words = compiled(R"((\w)\w*)");
  EXPECT_EQ(words.replace_all("hello big world", [](const RegexMatch& m) { return std::string(*m.group(1)); }),
            "h b w");
  const auto all = words.find_all("one two");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].text(), "two");
  EXPECT_EQ(all[1].begin(), 4u);
}

TEST(Regex, ClassesAreUnicodeUnlessAsciiIsAskedFor) {
  const std::string arabic_indic = "\xD9\xA3\xD9\xA4";  // U+0663 U+0664
  const std::string no_break_space = "\xC2\xA0";
  struct Case {
    std::string_view pattern;
    std::string text;
    bool unicode;  // whole-text match with the default classes
    bool ascii;    // ... with ASCII classes
  };
  const Case cases[] = {
      {R"(\d+)", arabic_indic, true, false},        {R"(\d+)", "42", true, true},
      {R"(\s)", no_break_space, true, false},       {R"(\s)", " ", true, true},
      {R"(\w+)", "\xC3\xA9t\xC3\xA9", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compiled(c.pattern).matches_whole(c.text), c.unicode) << c.pattern << " " << c.text;
    EXPECT_EQ(compiled(c.pattern, {.ascii_classes = true}).matches_whole(c.text), c.ascii)
        << c.pattern << " " << c.text;
  }
}

TEST(Regex, WholeMatchesAndInvalidInput) {
  const auto re = compiled("ab+");
  EXPECT_TRUE(re.matches_whole("abbb"));
  EXPECT_FALSE(re.matches_whole("abbbc"));
  EXPECT_FALSE(compiled("a$").matches_whole("a\n"));  // "$" before a final line feed is not the end
  EXPECT_TRUE(compiled("A", {.ignore_case = true}).matches_whole("a"));
  // Text that is not UTF-8 never matches.
  EXPECT_FALSE(compiled(".+").matches_whole("a\xFF"));
  EXPECT_FALSE(compiled(".")
                   .search("\xFF"
                           "a")
                   .has_value());
  EXPECT_EQ(compiled(".").replace_all("\xFF", "x"), "\xFF");

  for (std::string_view bad : {"(", "a{2,1}", "[z-a]", "(?<n>a)(?<n", "\xFF"}) {
    auto re_bad = Regex::compile(bad);
    ASSERT_FALSE(re_bad.has_value()) << bad;
    EXPECT_FALSE(re_bad.error().empty()) << bad;
  }
  EXPECT_EQ(Regex::compile("(").error(), "end pattern with unmatched parenthesis");
}

}  // namespace
}  // namespace support
