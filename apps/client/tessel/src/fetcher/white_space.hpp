// Unicode White_Space on UTF-8 text for the query and calibration entries.
#pragma once

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

namespace tessel::text {

// The text without the white space at both ends (bytes that are not
// characters count as non-space).
inline std::string_view trim_white(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

inline bool is_blank(std::string_view text) { return trim_white(text).empty(); }

// The first maximal run of characters that are not white space (empty when
// there is none).
inline std::string_view first_word(std::string_view text) {
  const std::string_view rest = trim_white(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(rest.data());
  const auto n = static_cast<std::int32_t>(rest.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) return rest.substr(0, static_cast<std::size_t>(at));
  }
  return rest;
}

}  // namespace tessel::text
