// Unicode text helpers for text meant for people (titles, queries, captured
// text, names): white space is the Unicode White_Space property, case mapping
// is the full root-locale mapping (final sigma included), independent of the
// user's locale. Protocol text goes through `support/ascii.hpp` instead.
#pragma once

#include <string>
#include <string_view>

namespace support::unicode {

// White_Space code point (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

// The UTF-8 text without the White_Space characters at both ends; bytes that
// are not well-formed UTF-8 count as non-space and are kept.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// The text holds nothing but white space (or nothing).
[[nodiscard]] inline bool is_blank(std::string_view text) noexcept {
  return trim(text).empty();
}

// Full Unicode lower-case mapping of UTF-8 text in the root locale; bytes
// that are not well-formed UTF-8 become U+FFFD.
[[nodiscard]] std::string lower(std::string_view text);

}  // namespace support::unicode
