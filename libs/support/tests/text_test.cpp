// ASCII and Unicode text helpers: white space, case mapping, comparison.

#include "support/ascii.hpp"
#include "support/unicode.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace support {
namespace {

struct TrimCase {
  std::string_view in;
  std::string_view want;
};

TEST(AsciiText, TrimRemovesEveryAsciiSpaceAndNothingElse) {
  const TrimCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\t a b \r\n", "a b"},
      {"x", "x"},
      // No-break space and other Unicode spaces are not ASCII white space.
      {"\xC2\xA0word\xE2\x80\x83", "\xC2\xA0word\xE2\x80\x83"},
      // A NUL byte is not space either.
      {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::trim(c.in), c.want) << c.in;
}

TEST(AsciiText, LowerAndCompareIgnoreOnlyAsciiLetters) {
  EXPECT_EQ(ascii::lower("Content-Type: X-ABC 09 @[`{"), "content-type: x-abc 09 @[`{");
  // UTF-8 bytes are left alone, whatever the process's locale says.
  const char* before = std::setlocale(LC_CTYPE, "C.UTF-8");
  EXPECT_EQ(ascii::lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  if (before != nullptr) std::setlocale(LC_CTYPE, "C");

  EXPECT_TRUE(ascii::iequals("HTTPS", "https"));
  EXPECT_TRUE(ascii::iequals("", ""));
  EXPECT_FALSE(ascii::iequals("https", "http"));
  EXPECT_FALSE(ascii::iequals("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
  EXPECT_FALSE(ascii::iequals("[", "{"));                // not letters: 0x5B vs 0x7B
  EXPECT_TRUE(ascii::istarts_with("HTTPS://x", "https:"));
  EXPECT_FALSE(ascii::istarts_with("http", "https"));
}

TEST(UnicodeText, TrimUsesTheWhiteSpaceProperty) {
  const TrimCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      // No-break space, em space, line separator, ideographic space, NEL.
      {"\xC2\xA0\xE2\x80\x83word\xE2\x80\xA8\xE3\x80\x80\xC2\x85", "word"},
      {"  a \xC2\xA0 b  ", "a \xC2\xA0 b"},
      // Zero-width space is not White_Space.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      // Ill-formed bytes count as text and stay.
      {" \xFF ", "\xFF"},
      {"\xC3 ", "\xC3"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::trim(c.in), c.want) << c.in;
  EXPECT_TRUE(unicode::is_blank("\xE3\x80\x80 \n"));
  EXPECT_FALSE(unicode::is_blank("\xE2\x80\x8B"));
}

TEST(UnicodeText, LowerIsTheFullRootLocaleMapping) {
  EXPECT_EQ(unicode::lower("ÉCOLE Straße"), "école straße");
  // Final sigma in context; dotted capital I becomes i + combining dot
  // (root locale, not Turkish).
  EXPECT_EQ(unicode::lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(unicode::lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(unicode::lower("a\xFF"
                           "B"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace support
