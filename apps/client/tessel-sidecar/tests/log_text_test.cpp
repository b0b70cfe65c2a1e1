// How the query routes write texts and numbers into their log lines and the
// score trace: a text's first 80 characters on one line, floats in their
// shortest form and optionals in their diagnostic form.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "sidecar/routes.hpp"

namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(LogText, AQueryTextIsItsFirst80CharactersOnOneLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"empty", "", "..."},
      {"short", "budget notes", "budget notes..."},
      {"line feeds become blanks", "first\nsecond\n", "first second ..."},
      {"exactly 80", repeat("x", 80), repeat("x", 80) + "..."},
      {"cut after 80", repeat("x", 81), repeat("x", 80) + "..."},
      // Characters are counted, not bytes, and never split.
      {"two-byte characters", repeat("é", 81), repeat("é", 80) + "..."},
      {"three-byte characters", repeat("€", 81), repeat("€", 80) + "..."},
      {"four-byte characters", repeat("😀", 81), repeat("😀", 80) + "..."},
      {"mixed widths", repeat("a", 79) + "€bc", repeat("a", 79) + "€..."},
      // A stray continuation byte counts as one character of its own.
      {"stray byte", "\x80" + repeat("y", 80), "\x80" + repeat("y", 79) + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(sidecar::score_log_text(c.text), c.line) << c.name;
}

TEST(LogText, FloatsInTheirShortestFormAndOptionalsInTheirDiagnosticForm) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    std::string text;
    std::string optional;
  };
  const Case cases[] = {
      {0.5f, "0.5", "Some(0.5)"},
      {1.0f, "1", "Some(1.0)"},
      {0.0f, "0", "Some(0.0)"},
      {-1.0f, "-1", "Some(-1.0)"},
      {0.25f, "0.25", "Some(0.25)"},
      {100.0f, "100", "Some(100.0)"},
      {inf, "inf", "Some(inf)"},
      {-inf, "-inf", "Some(-inf)"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN", "Some(NaN)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sidecar::float_text(c.value), c.text) << c.text;
    EXPECT_EQ(sidecar::optional_float_debug(c.value), c.optional) << c.text;
  }
  EXPECT_EQ(sidecar::optional_float_debug(std::nullopt), "None");
}

}  // namespace
