#include "tokenizer_steps.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

#include <fmt/format.h>

namespace tessel::tokenizer_steps {

// ---- characters ----------------------------------------------------------------

// Decodes the code point at byte i (advancing i); invalid bytes give U+FFFD.
char32_t next_cp(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  auto pos = static_cast<std::int32_t>(i);
  // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's decoder macro advances its index in its own condition.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), pos, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_cp(std::string& out, char32_t c) {
  char buf[4];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, static_cast<UChar32>(c), error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_cp(s, i));
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_cp(out, c);
  return out;
}

// The general categories that tokenizers written for BERT test were taken
// from Unicode 8.0 tables: a character assigned later has no category there,
// so it is neither punctuation, nor a mark, nor a control or format
// character. Following that keeps our ids identical to theirs.
bool assigned_by_unicode_8(char32_t c) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  return age[0] < 8 || (age[0] == 8 && age[1] == 0);
}

// Control, format, private-use and surrogate characters (unassigned ones
// are not counted).
bool is_other(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE: return true;
    case U_FORMAT_CHAR: return assigned_by_unicode_8(c);
    default: return false;
  }
}

bool is_punctuation(char32_t c) {
  if (!assigned_by_unicode_8(c)) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION: return true;
    default: return false;
  }
}

bool is_nonspacing_mark(char32_t c) {
  return assigned_by_unicode_8(c) && u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_bert_whitespace(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\r' || is_white_space(c);
}
bool is_bert_control(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return is_other(c);
}

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
bool is_bert_punctuation(char32_t c) {
  return is_ascii_punctuation(c) || is_punctuation(c);
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Full lower-case mapping of each character on its own (no context rules).
void append_lower(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
    return;
  }
  UChar src[2];
  std::int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t len = u_strToLower(dst, 8, src, n, "", &status);
  if (U_FAILURE(status)) {
    out.push_back(c);
    return;
  }
  for (std::int32_t i = 0; i < len;) {
    UChar32 x = 0;
    U16_NEXT(dst, i, len, x);
    out.push_back(static_cast<char32_t>(x));
  }
}

std::u32string normalize_form(std::u32string_view s, NormForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormForm::NFC: n = icu::Normalizer2::getNFCInstance(status); break;
    case NormForm::NFD: n = icu::Normalizer2::getNFDInstance(status); break;
    case NormForm::NFKC: n = icu::Normalizer2::getNFKCInstance(status); break;
    case NormForm::NFKD: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_FAILURE(status) || n == nullptr) return std::u32string(s);
  icu::UnicodeString in;
  for (char32_t c : s) in.append(static_cast<UChar32>(c));
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return std::u32string(s);
  std::u32string r;
  for (std::int32_t i = 0; i < out.length();) {
    const UChar32 c = out.char32At(i);
    r.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return r;
}

// ---- pattern matching ---------------------------------------------------------

// Matches left to right, not overlapping; an empty match right where the
// previous match ended is passed over by one character.
std::vector<Piece> find_matches(const support::Regex& re, std::string_view text) {
  std::vector<Piece> out;
  if (text.empty()) {
    out.push_back({0, 0, false});
    return out;
  }
  std::size_t prev = 0;
  std::size_t from = 0;
  std::optional<std::size_t> last_match_end;
  // Checked once here, not once per search: a text of many pieces would
  // otherwise be checked whole for each of them.
  const auto checked = support::CheckedText::of(text);
  while (checked && from <= text.size()) {
    auto m = re.search(*checked, from);
    if (!m) break;
    const std::size_t s = m->begin();
    const std::size_t e = m->end();
    if (s == e && last_match_end && *last_match_end == e) {
      if (from >= text.size()) break;
      std::size_t i = from;
      next_cp(text, i);
      from = i;
      continue;
    }
    from = e;
    last_match_end = e;
    if (prev != s) out.push_back({prev, s, false});
    out.push_back({s, e, true});
    prev = e;
    if (s == e) {
      // The next search begins where this one did; the rule above moves on.
    }
  }
  if (prev != text.size()) out.push_back({prev, text.size(), false});
  return out;
}

std::string escape_regex(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$#&-~ \t\n\r\v\f").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::expected<Pattern, std::string> read_pattern(const json::Value* v, std::string_view owner) {
  if (v == nullptr || !v->is_object()) return std::unexpected(fmt::format("{} needs a pattern", owner));
  std::string source;
  Pattern p;
  if (const json::Value* s = v->find("String"); s != nullptr && s->is_string()) {
    if (s->if_string()->empty()) {
      p.empty_literal = true;
      return p;
    }
    source = escape_regex(*s->if_string());
  } else if (const json::Value* r = v->find("Regex"); r != nullptr && r->is_string()) {
    source = *r->if_string();
  } else {
    return std::unexpected(fmt::format("{} pattern must be a String or a Regex", owner));
  }
  auto compiled = support::Regex::compile(source);
  if (!compiled) return std::unexpected(fmt::format("{} pattern does not compile: {}", owner, compiled.error()));
  p.re = std::make_shared<support::Regex>(std::move(*compiled));
  return p;
}

std::vector<Piece> pattern_matches(const Pattern& p, std::string_view text) {
  if (p.empty_literal || !p.re) return {{0, text.size(), false}};
  return find_matches(*p.re, text);
}

// ---- normalizers ----------------------------------------------------------------

std::u32string strip_accents(std::u32string_view s) {
  std::u32string d = normalize_form(s, NormForm::NFD);
  std::u32string out;
  for (char32_t c : d)
    if (!is_nonspacing_mark(c)) out.push_back(c);
  return out;
}

std::u32string lower(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) append_lower(out, c);
  return out;
}

std::string apply_bert(const BertNorm& b, std::string_view text) {
  std::u32string s = to_u32(text);
  if (b.clean_text) {
    std::u32string out;
    for (char32_t c : s) {
      if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
      out.push_back(is_bert_whitespace(c) ? U' ' : c);
    }
    s = std::move(out);
  }
  if (b.handle_chinese_chars) {
    std::u32string out;
    for (char32_t c : s) {
      if (is_chinese_char(c)) {
        out.push_back(U' ');
        out.push_back(c);
        out.push_back(U' ');
      } else {
        out.push_back(c);
      }
    }
    s = std::move(out);
  }
  if (b.strip_accents.value_or(b.lowercase)) s = strip_accents(s);
  if (b.lowercase) s = lower(s);
  return to_utf8(s);
}

std::string normalize_text(const Normalizer& n, std::string text) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, BertNorm>) {
          return apply_bert(x, text);
        } else if constexpr (std::is_same_v<T, ReplaceNorm>) {
          std::string out;
          for (const Piece& p : pattern_matches(x.pattern, text)) {
            if (p.is_match) out += x.content;
            else out.append(text, p.begin, p.end - p.begin);
          }
          return out;
        } else if constexpr (std::is_same_v<T, FormNorm>) {
          return to_utf8(normalize_form(to_u32(text), x.form));
        } else if constexpr (std::is_same_v<T, LowercaseNorm>) {
          return to_utf8(lower(to_u32(text)));
        } else if constexpr (std::is_same_v<T, StripAccentsNorm>) {
          std::u32string out;
          for (char32_t c : to_u32(text))
            if (!is_nonspacing_mark(c)) out.push_back(c);
          return to_utf8(out);
        } else if constexpr (std::is_same_v<T, StripNorm>) {
          std::u32string s = to_u32(text);
          std::size_t b = 0, e = s.size();
          if (x.left)
            while (b < e && is_white_space(s[b])) ++b;
          if (x.right)
            while (e > b && is_white_space(s[e - 1])) --e;
          return to_utf8(std::u32string_view(s).substr(b, e - b));
        } else {
          for (const Normalizer& step : x->steps) text = normalize_text(step, std::move(text));
          return text;
        }
      },
      n);
}

// ---- pre-tokenizers -------------------------------------------------------------

// Applies a split behaviour to the pieces of a text and returns the byte
// ranges kept (empty ones dropped).
std::vector<std::pair<std::size_t, std::size_t>> split_pieces(std::vector<Piece> pieces, SplitBehavior behavior) {
  std::vector<Piece> splits;  // is_match here means "remove"
  switch (behavior) {
    case SplitBehavior::Isolated:
      for (auto p : pieces) splits.push_back({p.begin, p.end, false});
      break;
    case SplitBehavior::Removed: splits = std::move(pieces); break;
    case SplitBehavior::Contiguous: {
      bool previous = false;
      for (const auto& p : pieces) {
        if (p.is_match == previous && !splits.empty()) splits.back().end = p.end;
        else splits.push_back({p.begin, p.end, false});
        previous = p.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithPrevious: {
      bool previous = false;
      for (const auto& p : pieces) {
        if (p.is_match && !previous && !splits.empty()) splits.back().end = p.end;
        else splits.push_back({p.begin, p.end, false});
        previous = p.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool previous = false;
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (it->is_match && !previous && !splits.empty()) splits.back().begin = it->begin;
        else splits.push_back({it->begin, it->end, false});
        previous = it->is_match;
      }
      std::reverse(splits.begin(), splits.end());
      break;
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& s : splits)
    if (!s.is_match && s.end > s.begin) out.emplace_back(s.begin, s.end);
  return out;
}

// Pieces by a character predicate: each run of non-matching characters, and
// each matching character on its own.
std::vector<Piece> char_pieces(std::string_view text, bool (*pred)(char32_t)) {
  std::vector<Piece> out;
  std::size_t prev = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_cp(text, i);
    if (pred(c)) {
      if (prev != start) out.push_back({prev, start, false});
      out.push_back({start, i, true});
      prev = i;
    }
  }
  if (prev != text.size()) out.push_back({prev, text.size(), false});
  if (out.empty()) out.push_back({0, 0, false});
  return out;
}

Words split_words(const Words& words, const auto& split_one) {
  Words out;
  for (const std::string& w : words) {
    for (auto [b, e] : split_one(std::string_view(w))) out.emplace_back(w.substr(b, e - b));
  }
  return out;
}

Words pre_tokenize(const PreTokenizer& p, Words words) {
  return std::visit(
      [&](const auto& x) -> Words {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, BertPre>) {
          words = split_words(words, [](std::string_view w) {
            return split_pieces(char_pieces(w, is_white_space), SplitBehavior::Removed);
          });
          return split_words(words, [](std::string_view w) {
            return split_pieces(char_pieces(w, is_bert_punctuation), SplitBehavior::Isolated);
          });
        } else if constexpr (std::is_same_v<T, WhitespaceSplitPre>) {
          return split_words(words, [](std::string_view w) {
            return split_pieces(char_pieces(w, is_white_space), SplitBehavior::Removed);
          });
        } else if constexpr (std::is_same_v<T, PunctuationPre>) {
          return split_words(
              words, [&](std::string_view w) { return split_pieces(char_pieces(w, is_bert_punctuation), x.behavior); });
        } else if constexpr (std::is_same_v<T, SplitPre>) {
          return split_words(words, [&](std::string_view w) {
            auto pieces = pattern_matches(x.pattern, w);
            if (x.invert)
              for (auto& piece : pieces) piece.is_match = !piece.is_match;
            return split_pieces(std::move(pieces), x.behavior);
          });
        } else {
          for (const PreTokenizer& step : x->steps) words = pre_tokenize(step, std::move(words));
          return words;
        }
      },
      p);
}

// ---- post-processors ------------------------------------------------------------

// ---- added tokens ---------------------------------------------------------------

bool is_word_char(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || u_isdigit(static_cast<UChar32>(c)) ||
         c == U'_' || u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

// Splits `text` at the added tokens found in it, leftmost first and the
// longest among those starting at one place.
std::vector<Segment> split_added(std::string_view text, const std::vector<AddedToken>& tokens) {
  std::vector<Segment> out;
  if (tokens.empty()) {
    out.push_back({std::string(text), std::nullopt});
    return out;
  }
  std::size_t prev = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const AddedToken* best = nullptr;
    for (const AddedToken& t : tokens) {
      if (t.content.empty() || t.content.size() > text.size() - i) continue;
      if (text.compare(i, t.content.size(), t.content) != 0) continue;
      if (best == nullptr || t.content.size() > best->content.size()) best = &t;
    }
    if (best != nullptr && best->single_word) {
      bool ok = true;
      if (i > 0) {
        std::size_t k = i;
        do --k;
        while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80);
        std::size_t kk = k;
        if (is_word_char(next_cp(text, kk))) ok = false;
      }
      const std::size_t stop = i + best->content.size();
      if (stop < text.size()) {
        std::size_t kk = stop;
        if (is_word_char(next_cp(text, kk))) ok = false;
      }
      if (!ok) best = nullptr;
    }
    if (best == nullptr) {
      next_cp(text, i);
      continue;
    }
    std::size_t start = i;
    std::size_t stop = i + best->content.size();
    if (best->lstrip) {
      while (start > prev) {
        std::size_t k = start;
        do --k;
        while (k > prev && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80);
        std::size_t kk = k;
        if (!is_white_space(next_cp(text, kk))) break;
        start = k;
      }
    }
    if (best->rstrip) {
      while (stop < text.size()) {
        std::size_t kk = stop;
        if (!is_white_space(next_cp(text, kk))) break;
        stop = kk;
      }
    }
    if (start > prev) out.push_back({std::string(text.substr(prev, start - prev)), std::nullopt});
    out.push_back({std::string(), best->id});
    prev = stop;
    i = stop;
  }
  if (prev < text.size()) out.push_back({std::string(text.substr(prev)), std::nullopt});
  return out;
}

}  // namespace tessel::tokenizer_steps
