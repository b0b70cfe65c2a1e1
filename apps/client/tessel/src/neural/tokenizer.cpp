#include "tessel/tokenizer.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <variant>

#include "support/files.hpp"
#include "support/json/record.hpp"
#include "support/regex.hpp"

namespace tessel {

namespace json = support::json;

namespace {

// ---- characters ----------------------------------------------------------------

// Decodes the code point at byte i (advancing i); invalid bytes give U+FFFD.
char32_t next_cp(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  auto pos = static_cast<std::int32_t>(i);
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
    case U_SURROGATE:
      return true;
    case U_FORMAT_CHAR:
      return assigned_by_unicode_8(c);
    default:
      return false;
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
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_nonspacing_mark(char32_t c) {
  return assigned_by_unicode_8(c) && u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_bert_whitespace(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\r' || is_white_space(c); }
bool is_bert_control(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return is_other(c);
}

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
bool is_bert_punctuation(char32_t c) { return is_ascii_punctuation(c) || is_punctuation(c); }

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

enum class NormForm { NFC, NFD, NFKC, NFKD };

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

// Pieces of a text, each a match of the pattern or a stretch between two.
struct Piece {
  std::size_t begin;
  std::size_t end;
  bool is_match;
};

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

struct Pattern {
  std::shared_ptr<support::Regex> re;
  bool empty_literal = false;  // a String pattern "" never matches
};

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

struct BertNorm {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  std::optional<bool> strip_accents;
  bool lowercase = true;
};
struct ReplaceNorm {
  Pattern pattern;
  std::string content;
};
struct FormNorm {
  NormForm form;
};
struct LowercaseNorm {};
struct StripAccentsNorm {};
struct StripNorm {
  bool left = true;
  bool right = true;
};
struct SequenceNorm;
using Normalizer = std::variant<BertNorm, ReplaceNorm, FormNorm, LowercaseNorm, StripAccentsNorm, StripNorm,
                                std::shared_ptr<SequenceNorm>>;
struct SequenceNorm {
  std::vector<Normalizer> steps;
};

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

std::string normalize_text(const Normalizer& n, std::string text);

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

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct BertPre {};
struct WhitespaceSplitPre {};
struct SplitPre {
  Pattern pattern;
  SplitBehavior behavior = SplitBehavior::Removed;
  bool invert = false;
};
struct PunctuationPre {
  SplitBehavior behavior = SplitBehavior::Isolated;
};
struct SequencePre;
using PreTokenizer = std::variant<BertPre, WhitespaceSplitPre, SplitPre, PunctuationPre, std::shared_ptr<SequencePre>>;
struct SequencePre {
  std::vector<PreTokenizer> steps;
};

// Applies a split behaviour to the pieces of a text and returns the byte
// ranges kept (empty ones dropped).
std::vector<std::pair<std::size_t, std::size_t>> split_pieces(std::vector<Piece> pieces, SplitBehavior behavior) {
  std::vector<Piece> splits;  // is_match here means "remove"
  switch (behavior) {
    case SplitBehavior::Isolated:
      for (auto p : pieces) splits.push_back({p.begin, p.end, false});
      break;
    case SplitBehavior::Removed:
      splits = std::move(pieces);
      break;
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

using Words = std::vector<std::string>;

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
          return split_words(words, [&](std::string_view w) {
            return split_pieces(char_pieces(w, is_bert_punctuation), x.behavior);
          });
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

struct TemplatePiece {
  bool special = false;
  std::vector<std::uint32_t> ids;  // for a special token
  std::uint32_t type_id = 0;
};
// Every processor here wraps the single sequence in fixed pieces.
struct PostProcessor {
  std::vector<TemplatePiece> single;
  std::size_t added() const {
    std::size_t n = 0;
    for (const auto& p : single) n += p.special ? p.ids.size() : 0;
    return n;
  }
};

// ---- added tokens ---------------------------------------------------------------

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

bool is_word_char(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || u_isdigit(static_cast<UChar32>(c)) ||
         c == U'_' || u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

struct Segment {
  std::string text;
  std::optional<std::uint32_t> id;  // an added token's id
};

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

// ---- reading tokenizer.json -----------------------------------------------------

using Json = json::Value;

std::optional<bool> get_bool(const Json& v, std::string_view key) {
  const Json* x = v.find(key);
  if (x == nullptr || !x->is_bool()) return std::nullopt;
  return *x->if_bool();
}
std::optional<std::string> get_string(const Json& v, std::string_view key) {
  const Json* x = v.find(key);
  if (x == nullptr || !x->is_string()) return std::nullopt;
  return *x->if_string();
}
std::optional<std::uint64_t> get_u64(const Json& v, std::string_view key) {
  const Json* x = v.find(key);
  if (x == nullptr || !x->is_u64()) return std::nullopt;
  return *x->if_u64();
}

std::expected<SplitBehavior, std::string> read_behavior(const Json& v) {
  auto name = get_string(v, "behavior");
  if (!name) return std::unexpected(std::string("split behavior missing"));
  static constexpr std::pair<std::string_view, SplitBehavior> kNames[] = {
      {"Removed", SplitBehavior::Removed},
      {"Isolated", SplitBehavior::Isolated},
      {"MergedWithPrevious", SplitBehavior::MergedWithPrevious},
      {"MergedWithNext", SplitBehavior::MergedWithNext},
      {"Contiguous", SplitBehavior::Contiguous}};
  for (auto [n, b] : kNames)
    if (n == *name) return b;
  return std::unexpected(fmt::format("unknown split behavior '{}'", *name));
}

std::expected<Normalizer, std::string> read_normalizer(const Json& v) {
  auto type = get_string(v, "type");
  if (!type) return std::unexpected(std::string("normalizer without a type"));
  if (*type == "BertNormalizer") {
    BertNorm b;
    b.clean_text = get_bool(v, "clean_text").value_or(true);
    b.handle_chinese_chars = get_bool(v, "handle_chinese_chars").value_or(true);
    b.strip_accents = get_bool(v, "strip_accents");
    b.lowercase = get_bool(v, "lowercase").value_or(true);
    return b;
  }
  if (*type == "Replace") {
    auto pattern = read_pattern(v.find("pattern"), "Replace");
    if (!pattern) return std::unexpected(pattern.error());
    return ReplaceNorm{std::move(*pattern), get_string(v, "content").value_or("")};
  }
  if (*type == "NFC") return FormNorm{NormForm::NFC};
  if (*type == "NFD") return FormNorm{NormForm::NFD};
  if (*type == "NFKC") return FormNorm{NormForm::NFKC};
  if (*type == "NFKD") return FormNorm{NormForm::NFKD};
  if (*type == "Lowercase") return LowercaseNorm{};
  if (*type == "StripAccents") return StripAccentsNorm{};
  if (*type == "Strip") return StripNorm{get_bool(v, "strip_left").value_or(true), get_bool(v, "strip_right").value_or(true)};
  if (*type == "Sequence") {
    auto seq = std::make_shared<SequenceNorm>();
    const Json* list = v.find("normalizers");
    if (list == nullptr || !list->is_array()) return std::unexpected(std::string("Sequence normalizer without a list"));
    for (const Json& step : *list->if_array()) {
      auto n = read_normalizer(step);
      if (!n) return std::unexpected(n.error());
      seq->steps.push_back(std::move(*n));
    }
    return seq;
  }
  return std::unexpected(fmt::format("unsupported normalizer '{}'", *type));
}

std::expected<PreTokenizer, std::string> read_pre_tokenizer(const Json& v) {
  auto type = get_string(v, "type");
  if (!type) return std::unexpected(std::string("pre-tokenizer without a type"));
  if (*type == "BertPreTokenizer") return BertPre{};
  if (*type == "WhitespaceSplit") return WhitespaceSplitPre{};
  if (*type == "Punctuation") {
    PunctuationPre p;
    if (v.find("behavior") != nullptr) {
      auto b = read_behavior(v);
      if (!b) return std::unexpected(b.error());
      p.behavior = *b;
    }
    return p;
  }
  if (*type == "Split") {
    auto pattern = read_pattern(v.find("pattern"), "Split");
    if (!pattern) return std::unexpected(pattern.error());
    auto behavior = read_behavior(v);
    if (!behavior) return std::unexpected(behavior.error());
    return SplitPre{std::move(*pattern), *behavior, get_bool(v, "invert").value_or(false)};
  }
  if (*type == "Sequence") {
    auto seq = std::make_shared<SequencePre>();
    const Json* list = v.find("pretokenizers");
    if (list == nullptr || !list->is_array()) return std::unexpected(std::string("Sequence pre-tokenizer without a list"));
    for (const Json& step : *list->if_array()) {
      auto p = read_pre_tokenizer(step);
      if (!p) return std::unexpected(p.error());
      seq->steps.push_back(std::move(*p));
    }
    return seq;
  }
  return std::unexpected(fmt::format("unsupported pre-tokenizer '{}'", *type));
}

std::expected<TemplatePiece, std::string> read_token_pair(const Json* v, std::string_view what) {
  if (v == nullptr || !v->is_array() || v->if_array()->size() != 2 || !(*v->if_array())[1].is_u64() ||
      *(*v->if_array())[1].if_u64() > UINT32_MAX) {
    return std::unexpected(fmt::format("post-processor needs a {} token and id", what));
  }
  return TemplatePiece{true, {static_cast<std::uint32_t>(*(*v->if_array())[1].if_u64())}, 0};
}

std::expected<PostProcessor, std::string> read_post_processor(const Json& v) {
  auto type = get_string(v, "type");
  if (!type) return std::unexpected(std::string("post-processor without a type"));
  PostProcessor p;
  if (*type == "BertProcessing" || *type == "RobertaProcessing") {
    auto cls = read_token_pair(v.find("cls"), "cls");
    if (!cls) return std::unexpected(cls.error());
    auto sep = read_token_pair(v.find("sep"), "sep");
    if (!sep) return std::unexpected(sep.error());
    p.single = {*cls, TemplatePiece{false, {}, 0}, *sep};
    return p;
  }
  if (*type == "TemplateProcessing") {
    const Json* single = v.find("single");
    const Json* specials = v.find("special_tokens");
    if (single == nullptr || !single->is_array()) return std::unexpected(std::string("template without a single form"));
    for (const Json& piece : *single->if_array()) {
      if (const Json* s = piece.find("SpecialToken")) {
        auto id = get_string(*s, "id");
        const Json* entry = id && specials ? specials->find(*id) : nullptr;
        const Json* ids = entry ? entry->find("ids") : nullptr;
        if (ids == nullptr || !ids->is_array()) {
          return std::unexpected(fmt::format("template special token '{}' is not declared", id.value_or("")));
        }
        TemplatePiece t{true, {}, static_cast<std::uint32_t>(get_u64(*s, "type_id").value_or(0))};
        for (const Json& x : *ids->if_array()) {
          if (!x.is_u64() || *x.if_u64() > UINT32_MAX)
            return std::unexpected(std::string("template special token ids must be 32-bit integers"));
          t.ids.push_back(static_cast<std::uint32_t>(*x.if_u64()));
        }
        p.single.push_back(std::move(t));
      } else if (const Json* seq_piece = piece.find("Sequence")) {
        if (get_string(*seq_piece, "id").value_or("A") != "A") return std::unexpected(std::string("the single template may only hold sequence A"));
        p.single.push_back(TemplatePiece{false, {}, static_cast<std::uint32_t>(get_u64(*seq_piece, "type_id").value_or(0))});
      } else {
        return std::unexpected(std::string("unknown template piece"));
      }
    }
    return p;
  }
  return std::unexpected(fmt::format("unsupported post-processor '{}'", *type));
}

struct Truncation {
  std::size_t max_length = 512;
};

}  // namespace

struct Tokenizer::Impl {
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::string unk_token = "[UNK]";
  std::string prefix = "##";
  std::size_t max_input_chars_per_word = 100;
  std::vector<AddedToken> raw_added;         // matched in the raw text
  std::vector<AddedToken> normalized_added;  // matched after normalisation
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> pre_tokenizer;
  std::optional<PostProcessor> post;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
  std::optional<Truncation> file_truncation;
  std::optional<Padding> file_padding;

  std::expected<void, std::string> word_piece(std::string_view word, std::vector<std::uint32_t>& out) const {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < word.size(); ++chars) next_cp(word, i);
    auto unk = [&]() -> std::expected<void, std::string> {
      auto it = vocab.find(unk_token);
      if (it == vocab.end()) return std::unexpected(std::string("WordPiece error: Missing [UNK] token from the vocabulary"));
      out.push_back(it->second);
      return {};
    };
    if (chars > max_input_chars_per_word) return unk();
    std::vector<std::uint32_t> pieces;
    std::size_t start = 0;
    std::string candidate;
    while (start < word.size()) {
      std::size_t end = word.size();
      bool found = false;
      while (start < end) {
        candidate.clear();
        if (start > 0) candidate += prefix;
        candidate.append(word, start, end - start);
        if (auto it = vocab.find(candidate); it != vocab.end()) {
          pieces.push_back(it->second);
          found = true;
          break;
        }
        // Drop the last character of the candidate.
        std::size_t k = end;
        do --k;
        while (k > start && (static_cast<unsigned char>(word[k]) & 0xC0) == 0x80);
        end = k;
      }
      if (!found) return unk();
      start = end;
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
    return {};
  }

  std::expected<std::vector<std::uint32_t>, std::string> tokenize(std::string_view text) const {
    std::vector<std::uint32_t> ids;
    for (Segment& seg : split_added(text, raw_added)) {
      if (seg.id) {
        ids.push_back(*seg.id);
        continue;
      }
      std::string normalized = normalizer ? normalize_text(*normalizer, std::move(seg.text)) : std::move(seg.text);
      for (Segment& part : split_added(normalized, normalized_added)) {
        if (part.id) {
          ids.push_back(*part.id);
          continue;
        }
        Words words{std::move(part.text)};
        if (pre_tokenizer) words = pre_tokenize(*pre_tokenizer, std::move(words));
        for (const std::string& w : words) {
          if (w.empty()) continue;
          if (auto r = word_piece(w, ids); !r) return std::unexpected(r.error());
        }
      }
    }
    return ids;
  }

  std::expected<Encoding, std::string> encode(std::string_view text, bool add_special) const {
    auto ids = tokenize(text);
    if (!ids) return std::unexpected(ids.error());
    const std::size_t added = add_special && post ? post->added() : 0;
    if (truncation) {
      const std::size_t limit = truncation->max_length >= added ? truncation->max_length - added : 0;
      if (ids->size() > limit) ids->resize(limit);
    }
    Encoding e;
    if (add_special && post) {
      for (const TemplatePiece& p : post->single) {
        const auto& src = p.special ? p.ids : *ids;
        e.ids.insert(e.ids.end(), src.begin(), src.end());
        e.type_ids.insert(e.type_ids.end(), src.size(), p.type_id);
      }
    } else {
      e.ids = std::move(*ids);
      e.type_ids.assign(e.ids.size(), 0);
    }
    e.attention_mask.assign(e.ids.size(), 1);
    return e;
  }
};

Tokenizer::Tokenizer() : impl_(std::make_unique<Impl>()) {}
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().display());
  const Json& root = *parsed;
  if (!root.is_object()) return std::unexpected(std::string("tokenizer.json must hold an object"));
  Tokenizer t;
  Impl& impl = *t.impl_;

  const Json* model = root.find("model");
  if (model == nullptr || !model->is_object()) return std::unexpected(std::string("tokenizer.json has no model"));
  const auto type = get_string(*model, "type");
  if (type && *type != "WordPiece") return std::unexpected(fmt::format("unsupported model '{}'", *type));
  const Json* vocab = model->find("vocab");
  if (vocab == nullptr || !vocab->is_object()) return std::unexpected(std::string("WordPiece model without a vocabulary"));
  for (const auto& [token, id] : *vocab->if_object()) {
    if (!id.is_u64() || *id.if_u64() > UINT32_MAX) return std::unexpected(fmt::format("vocabulary id of '{}' is not valid", token));
    impl.vocab.emplace(token, static_cast<std::uint32_t>(*id.if_u64()));
  }
  impl.unk_token = get_string(*model, "unk_token").value_or("[UNK]");
  impl.prefix = get_string(*model, "continuing_subword_prefix").value_or("##");
  impl.max_input_chars_per_word = static_cast<std::size_t>(get_u64(*model, "max_input_chars_per_word").value_or(100));

  if (const Json* n = root.find("normalizer"); n != nullptr && !n->is_null()) {
    auto normalizer = read_normalizer(*n);
    if (!normalizer) return std::unexpected(normalizer.error());
    impl.normalizer = std::move(*normalizer);
  }
  if (const Json* p = root.find("pre_tokenizer"); p != nullptr && !p->is_null()) {
    auto pre = read_pre_tokenizer(*p);
    if (!pre) return std::unexpected(pre.error());
    impl.pre_tokenizer = std::move(*pre);
  }
  if (const Json* p = root.find("post_processor"); p != nullptr && !p->is_null()) {
    auto post = read_post_processor(*p);
    if (!post) return std::unexpected(post.error());
    impl.post = std::move(*post);
  }
  if (const Json* added = root.find("added_tokens"); added != nullptr && added->is_array()) {
    for (const Json& a : *added->if_array()) {
      AddedToken tok;
      auto content = get_string(a, "content");
      auto id = get_u64(a, "id");
      if (!content || !id) return std::unexpected(std::string("added token without content or id"));
      if (*id > UINT32_MAX) return std::unexpected(fmt::format("added token id of '{}' is not valid", *content));
      tok.content = *content;
      tok.id = static_cast<std::uint32_t>(*id);
      tok.single_word = get_bool(a, "single_word").value_or(false);
      tok.lstrip = get_bool(a, "lstrip").value_or(false);
      tok.rstrip = get_bool(a, "rstrip").value_or(false);
      const bool special = get_bool(a, "special").value_or(false);
      tok.normalized = get_bool(a, "normalized").value_or(!special);
      if (tok.normalized) {
        // Matched in normalised text, so compared in normalised form.
        if (impl.normalizer) tok.content = normalize_text(*impl.normalizer, tok.content);
        impl.normalized_added.push_back(std::move(tok));
      } else {
        impl.raw_added.push_back(std::move(tok));
      }
    }
  }
  if (const Json* tr = root.find("truncation"); tr != nullptr && tr->is_object()) {
    impl.file_truncation = Truncation{static_cast<std::size_t>(get_u64(*tr, "max_length").value_or(512))};
  }
  if (const Json* pad = root.find("padding"); pad != nullptr && pad->is_object()) {
    impl.file_padding = Padding{get_string(*pad, "pad_token").value_or("[PAD]"),
                                static_cast<std::uint32_t>(get_u64(*pad, "pad_id").value_or(0)),
                                static_cast<std::uint32_t>(get_u64(*pad, "pad_type_id").value_or(0))};
  }
  t.clear_overrides();
  return t;
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = support::read_file(path);
  if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error().message()));
  return from_json(*text);
}

void Tokenizer::set_engine_overrides(std::size_t max_length, Padding padding) {
  impl_->truncation = Truncation{max_length};
  impl_->padding = std::move(padding);
}

void Tokenizer::clear_overrides() {
  impl_->truncation = impl_->file_truncation;
  impl_->padding = impl_->file_padding;
}

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return impl_->encode(text, add_special_tokens);
}

std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_batch(std::span<const std::string> texts,
                                                                          bool add_special_tokens) const {
  std::vector<std::expected<Encoding, std::string>> results(texts.size());
  tbb::parallel_for(std::size_t{0}, texts.size(),
                    [&](std::size_t i) { results[i] = impl_->encode(texts[i], add_special_tokens); });
  std::vector<Encoding> out;
  out.reserve(texts.size());
  std::size_t longest = 0;
  for (auto& r : results) {
    if (!r) return std::unexpected(r.error());
    longest = std::max(longest, r->ids.size());
    out.push_back(std::move(*r));
  }
  if (impl_->padding) {
    for (Encoding& e : out) {
      const std::size_t pad = longest - e.ids.size();
      e.ids.insert(e.ids.end(), pad, impl_->padding->pad_id);
      e.type_ids.insert(e.type_ids.end(), pad, impl_->padding->pad_type_id);
      e.attention_mask.insert(e.attention_mask.end(), pad, 0);
    }
  }
  return out;
}

}  // namespace tessel
