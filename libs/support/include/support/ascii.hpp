// ASCII text helpers for protocol and file-format text (header names, URL
// schemes, file extensions, key words, /proc lines): one white-space rule,
// and case mapping that never depends on the process's locale. Text meant for
// people goes through `support/unicode.hpp` instead.
#pragma once

#include <string>
#include <string_view>

namespace support::ascii {

// Space, tab, line feed, vertical tab, form feed and carriage return: what
// isspace() accepts in the "C" locale.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

[[nodiscard]] constexpr bool is_space(char c) noexcept {
  return kWhiteSpace.find(c) != std::string_view::npos;
}

// The text without the white space at both ends.
[[nodiscard]] constexpr std::string_view trim(std::string_view text) noexcept {
  const auto begin = text.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kWhiteSpace) - begin + 1);
}

// 'A'..'Z' to 'a'..'z'; every other byte (UTF-8 included) unchanged.
[[nodiscard]] constexpr char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Equal but for the case of ASCII letters.
[[nodiscard]] constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// `text` begins with `prefix`, but for the case of ASCII letters.
[[nodiscard]] constexpr bool istarts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace support::ascii
