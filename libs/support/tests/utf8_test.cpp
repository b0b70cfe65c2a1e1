// UTF-8 validation and lossy repair.

#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace support::utf8 {
namespace {

TEST(Utf8, ValidatesEncoding) {
  EXPECT_TRUE(is_valid("plain /tmp/x"));
  EXPECT_TRUE(is_valid("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_TRUE(is_valid(""));
  // A stray byte, a cut sequence, an overlong form, a surrogate, above U+10FFFF.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(is_valid(bad)) << bad;
}

TEST(Utf8, LossyRepairReplacesEachMaximalSubpart) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3\xA9", "\xC3\xA9"},
      // A sequence cut short is one replacement, not one per byte.
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      // Overlong and surrogate forms: each byte that cannot start or continue.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace support::utf8
