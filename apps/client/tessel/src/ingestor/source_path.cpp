#include "tessel/source_path.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace tessel {

namespace {

// Decodes the character at byte `i`; an ill-formed sequence reads as one
// U+FFFD-like non-space, non-alphanumeric character.
UChar32 next_char(std::string_view text, std::size_t& i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto at = static_cast<int32_t>(i);
  UChar32 c = 0;
  // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's decoder macro advances its index in its own condition.
  U8_NEXT(s, at, static_cast<int32_t>(text.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

bool is_space(UChar32 c) {
  return c >= 0 && u_isUWhiteSpace(c);
}

bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> extract_doc_id(std::string_view url, std::string_view marker) {
  const auto found = url.find(marker);
  if (found == std::string_view::npos) return std::nullopt;
  const std::size_t begin = found + marker.size();
  std::size_t end = begin;
  for (std::size_t i = begin; i < url.size();) {
    const UChar32 c = next_char(url, i);
    if (!(is_alphanumeric(c) || c == '_' || c == '-')) break;
    end = i;
  }
  if (end == begin) return std::nullopt;
  return std::string(url.substr(begin, end - begin));
}

std::string_view strip_query_and_fragment(std::string_view url) {
  url = url.substr(0, url.find('?'));
  return url.substr(0, url.find('#'));
}

std::string normalize_source_path(std::string_view source, std::string_view url) {
  struct Google {
    std::string_view source;
    std::string_view marker;
    std::string_view scheme;
  };
  static constexpr Google kGoogle[] = {{"gdocs", "/document/d/", "gdocs://"},
                                       {"gsheets", "/spreadsheets/d/", "gsheets://"},
                                       {"gslides", "/presentation/d/", "gslides://"}};
  for (const auto& g : kGoogle) {
    if (source != g.source) continue;
    if (auto id = extract_doc_id(url, g.marker)) return std::string(g.scheme) + *id;
    return std::string(url);
  }
  if (source == "slack") {
    constexpr std::string_view kHttps = "https://";
    if (url.size() >= 8 && starts_with(url, kHttps)) {
      const auto slash = url.find('/', kHttps.size());
      if (slash != std::string_view::npos) {
        const std::string_view rest = url.substr(slash);
        if (rest.find("/archives/") != std::string_view::npos) {
          return "slack://" + std::string(url.substr(kHttps.size(), slash - kHttps.size())) + ":" + std::string(rest);
        }
      }
    }
    return std::string(url);
  }
  if (source == "teams" && url.size() >= 16 && starts_with(url, "accessibility://")) return std::string(url);
  return std::string(strip_query_and_fragment(url));
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const UChar32 c = next_char(text, i);
    if (is_space(c)) {
      if (in_word) words.push_back(text.substr(word_start, at - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

std::vector<ContentChunk> chunk_words(std::size_t window, std::size_t stride, std::string_view text) {
  std::vector<ContentChunk> chunks;
  if (stride == 0) stride = 1;
  const auto words = split_unicode_whitespace(text);
  if (words.size() < 5) return chunks;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(words.size(), start + window);
    std::string joined;
    for (std::size_t w = start; w < end; ++w) {
      if (w > start) joined += ' ';
      joined += words[w];
    }
    if (end - start > 4 && joined.size() >= 20) {
      chunks.push_back(ContentChunk{std::move(joined), chunks.size(), 0});
    }
    if (start + window >= words.size()) break;
    start += stride;
    if (start >= words.size()) break;
  }
  for (auto& c : chunks) c.total_chunks = chunks.size();
  return chunks;
}

}  // namespace tessel
