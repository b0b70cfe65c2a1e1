#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace pellix::text {
namespace {

// Decodes the character at `i`; an ill-formed sequence counts as one
// non-space byte.
UChar32 next(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t at = static_cast<int32_t>(i);
  // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's decoder macro advances its index in its own condition.
  U8_NEXT(p, at, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

bool space(UChar32 c) {
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i <= s.size()) {
    std::size_t at = i;
    bool sp = true;
    if (i < s.size()) sp = space(next(s, i));
    else ++i;
    if (sp) {
      if (word_start != std::string_view::npos) {
        if (!out.empty()) out += ' ';
        out.append(s.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

namespace {
// The character that ends just before `at`.
UChar32 previous(std::string_view s, std::size_t at) {
  if (at == 0) return -1;
  UChar32 c = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = static_cast<int32_t>(at);
  U8_PREV(p, 0, i, c);
  return c;
}
bool alnum(UChar32 c) {
  return c >= 0 && u_isalnum(c);
}
}  // namespace

std::string remove_word(std::string_view s, std::string_view word) {
  if (word.empty()) return std::string(s);
  std::size_t last_end = word.size();
  const bool check_after = alnum(previous(word, last_end));
  std::string out;
  std::size_t pos = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t hit = s.find(word, from);
    if (hit == std::string_view::npos) break;
    std::size_t after = hit + word.size();
    bool whole = !alnum(previous(s, hit));
    if (whole && check_after && after < s.size()) {
      std::size_t i = after;
      whole = !alnum(next(s, i));
    }
    if (whole) {
      out.append(s.substr(pos, hit - pos));
      pos = after;
      from = after;
    } else {
      from = hit + 1;
    }
  }
  out.append(s.substr(pos));
  return out;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view s, const std::vector<std::string_view>& parts) {
  for (auto p : parts)
    if (contains(s, p)) return true;
  return false;
}

std::string_view prefix_bytes(std::string_view s, std::size_t bytes) {
  if (s.size() <= bytes) return s;
  std::size_t cut = bytes;
  // Step back over continuation bytes to the start of the character.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string escape_newlines(std::string_view s) {
  return replace_all(s, "\n", "\\n");
}

}  // namespace pellix::text
