// Unicode White_Space on UTF-8 text for the query and calibration entries.
#pragma once

#include "support/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

namespace tessel::text {

// The first maximal run of characters that are not white space (empty when
// there is none).
inline std::string_view first_word(std::string_view text) {
  const std::string_view rest = support::unicode::trim(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(rest.data());
  const auto n = static_cast<std::int32_t>(rest.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c = 0;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's decoder macro advances its index in its own condition.
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) return rest.substr(0, static_cast<std::size_t>(at));
  }
  return rest;
}

}  // namespace tessel::text
