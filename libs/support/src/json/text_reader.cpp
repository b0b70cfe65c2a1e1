// Reading JSON text: the strict reader behind every record read from text.
// Errors carry the line and the column (bytes of that line consumed so far);
// "peek" errors count the byte that was looked at as consumed.

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "support/json/source.hpp"

namespace support::json {
namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

constexpr int kMaxDepth = 128;

struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64: return messages::describe_float(n.f);
  }
  return {};
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence starting at p (within n bytes), or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  char32_t min;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
    cp = c & 0x07;
  } else return 0;
  if (n < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

struct TextSource::Impl {
  std::string_view s;
  std::size_t i = 0;
  int remaining_depth = kMaxDepth;
  std::vector<bool> first;  // one per open record, list or object being read

  explicit Impl(std::string_view text) : s(text) {}

  // --- positions and errors ------------------------------------------------
  [[nodiscard]] Position position_of(std::size_t idx) const {
    std::size_t line = 1;
    std::size_t start = 0;
    for (std::size_t k = 0; k < idx; ++k) {
      if (s[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    return {line, idx - start};
  }
  [[nodiscard]] JsonReadError error(std::string_view msg) const {
    return JsonReadError(std::string(msg), position_of(i));
  }
  [[nodiscard]] JsonReadError peek_error(std::string_view msg) const {
    return JsonReadError(std::string(msg), position_of(std::min(s.size(), i + 1)));
  }
  std::unexpected<JsonReadError> fail(std::string_view msg) const { return std::unexpected(error(msg)); }
  std::unexpected<JsonReadError> peek_fail(std::string_view msg) const { return std::unexpected(peek_error(msg)); }

  // --- lexing ----------------------------------------------------------------
  int ws() {  // next significant byte (not consumed), or -1 at the end
    while (i < s.size()) {
      const char c = s[i];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i;
      else return static_cast<unsigned char>(c);
    }
    return -1;
  }
  [[nodiscard]] int peek_or_null() const { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }

  Result<void> enter() {
    if (--remaining_depth == 0) {
      ++remaining_depth;
      return peek_fail(kRecursionLimit);
    }
    ++i;  // the opening bracket
    first.push_back(true);
    return {};
  }
  void leave() {
    ++remaining_depth;
    if (!first.empty()) first.pop_back();
  }

  Result<void> ident(std::string_view rest) {
    for (char expected : rest) {
      if (i >= s.size()) return fail(kEofValue);
      const char c = s[i++];
      if (c != expected) return fail(kExpectedIdent);
    }
    return {};
  }

  // Number at '-' or a digit. With check_range=false only the syntax is
  // checked (used when skipping a value).
  Result<Number> number(bool check_range = true) {
    const std::size_t start = i;
    bool negative = false;
    if (s[i] == '-') {
      negative = true;
      ++i;
    }
    if (i >= s.size()) return fail(kEofValue);
    const int c = static_cast<unsigned char>(s[i++]);
    std::uint64_t significand = 0;
    bool overflow = false;
    if (c == '0') {
      if (is_digit(peek_or_null())) return peek_fail(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      significand = static_cast<std::uint64_t>(c - '0');
      while (is_digit(peek_or_null())) {
        const auto digit = static_cast<std::uint64_t>(s[i] - '0');
        if (!overflow && (significand > (UINT64_MAX - digit) / 10)) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        ++i;
      }
    } else {
      return fail(kInvalidNumber);
    }
    bool is_float = overflow;
    if (peek_or_null() == '.') {
      is_float = true;
      ++i;
      if (!is_digit(peek_or_null())) {
        if (i < s.size()) return peek_fail(kInvalidNumber);
        return peek_fail(kEofValue);
      }
      while (is_digit(peek_or_null())) ++i;
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      is_float = true;
      ++i;
      if (peek_or_null() == '+' || peek_or_null() == '-') ++i;
      if (i >= s.size()) return fail(kEofValue);
      if (!is_digit(static_cast<unsigned char>(s[i++]))) return fail(kInvalidNumber);
      while (is_digit(peek_or_null())) ++i;
    }
    Number n;
    if (!is_float) {
      if (!negative) {
        n.kind = Number::Kind::U64;
        n.u = significand;
      } else if (significand != 0 && significand <= (static_cast<std::uint64_t>(INT64_MAX) + 1)) {
        n.kind = Number::Kind::I64;
        n.i = static_cast<std::int64_t>(0 - significand);
      } else {  // -0 and negative integers beyond the signed range
        n.kind = Number::Kind::F64;
        n.f = -static_cast<double>(significand);
      }
      return n;
    }
    n.kind = Number::Kind::F64;
    if (!check_range) return n;
    const char* first_c = s.data() + start;
    const char* last_c = s.data() + i;
    double value = 0;
    auto [ptr, ec] = std::from_chars(first_c, last_c, value);
    if (ec == std::errc::result_out_of_range) {
      if (magnitude_overflows(std::string_view(first_c, static_cast<std::size_t>(last_c - first_c))))
        return fail(kNumberOutOfRange);
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != last_c) {
      return fail(kInvalidNumber);
    }
    n.f = value;
    return n;
  }

  // The next value as a number, or the error for any other value.
  Result<Number> expect_number(std::string_view expected) {
    const int c = ws();
    if (c < 0) return peek_fail(kEofValue);
    if (c == '-' || is_digit(c)) return number();
    return std::unexpected(peek_invalid_type(expected));
  }

  // For a number text too large or too small for a double: whether it is
  // too large (otherwise it underflows to zero).
  static bool magnitude_overflows(std::string_view t) {
    std::size_t k = 0;
    if (k < t.size() && t[k] == '-') ++k;
    long long int_digits = 0;
    long long leading_fraction_zeros = 0;
    bool seen_nonzero = false;
    for (; k < t.size() && is_digit(t[k]); ++k) {
      if (t[k] != '0') seen_nonzero = true;
      if (seen_nonzero) ++int_digits;
    }
    if (k < t.size() && t[k] == '.') {
      ++k;
      for (; k < t.size() && is_digit(t[k]); ++k) {
        if (!seen_nonzero) {
          if (t[k] == '0') ++leading_fraction_zeros;
          else seen_nonzero = true;
        }
      }
    }
    if (!seen_nonzero) return false;
    long long exp = 0;
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
      ++k;
      bool neg = false;
      if (k < t.size() && (t[k] == '+' || t[k] == '-')) neg = t[k++] == '-';
      for (; k < t.size() && is_digit(t[k]); ++k) {
        if (exp < 100000000) exp = exp * 10 + (t[k] - '0');
      }
      if (neg) exp = -exp;
    }
    const long long magnitude = (int_digits > 0 ? int_digits : -leading_fraction_zeros) + exp;
    return magnitude > 0;
  }

  // String body after the opening quote. With out == nullptr only checks.
  Result<void> string_body(std::string* out) {
    for (;;) {
      const std::size_t seg = i;
      while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++i;
          continue;
        }
        const std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
        if (len == 0) {
          ++i;
          return fail(kInvalidCodePoint);
        }
        i += len;
      }
      if (out) out->append(s.data() + seg, i - seg);
      if (i >= s.size()) return fail(kEofString);
      const char c = s[i];
      if (c == '"') {
        ++i;
        return {};
      }
      if (c == '\\') {
        ++i;
        if (auto r = escape(out); !r) return r;
        continue;
      }
      ++i;  // a control character
      return fail(kControlCharacter);
    }
  }

  Result<std::uint16_t> hex4() {
    if (s.size() - i < 4) {
      i = s.size();
      return fail(kEofString);
    }
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]));
      if (h < 0) {
        i += 4;
        return fail(kInvalidEscape);
      }
      v = v * 16 + h;
    }
    i += 4;
    return static_cast<std::uint16_t>(v);
  }

  Result<void> escape(std::string* out) {
    if (i >= s.size()) return fail(kEofString);
    const char c = s[i++];
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        auto n1 = hex4();
        if (!n1) return std::unexpected(n1.error());
        char32_t cp = *n1;
        if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return fail(kLoneSurrogate);
        if (*n1 >= 0xD800 && *n1 <= 0xDBFF) {
          if (i >= s.size()) return fail(kEofString);
          if (s[i] != '\\') {
            ++i;
            return fail(kUnexpectedEndOfHex);
          }
          ++i;
          if (i >= s.size()) return fail(kEofString);
          if (s[i] != 'u') {
            ++i;
            return fail(kUnexpectedEndOfHex);
          }
          ++i;
          auto n2 = hex4();
          if (!n2) return std::unexpected(n2.error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(kLoneSurrogate);
          cp = ((static_cast<char32_t>(*n1 - 0xD800) << 10) | static_cast<char32_t>(*n2 - 0xDC00)) + 0x10000;
        }
        if (out) append_utf8(*out, cp);
        return {};
      }
      default: return fail(kInvalidEscape);
    }
    if (out) out->push_back(plain);
    return {};
  }

  Result<std::string> string_at_quote() {  // at the opening quote
    ++i;
    std::string out;
    if (auto r = string_body(&out); !r) return std::unexpected(r.error());
    return out;
  }

  // The error for a value that is not of the expected type: describes the
  // value (consuming a scalar) and is placed after it.
  JsonReadError peek_invalid_type(std::string_view expected) {
    const int c = ws();
    std::string found;
    switch (c) {
      case 'n':
        ++i;
        if (auto r = ident("ull"); !r) return r.error();
        found = "null";
        break;
      case 't':
        ++i;
        if (auto r = ident("rue"); !r) return r.error();
        found = "boolean `true`";
        break;
      case 'f':
        ++i;
        if (auto r = ident("alse"); !r) return r.error();
        found = "boolean `false`";
        break;
      case '"': {
        auto str = string_at_quote();
        if (!str) return str.error();
        found = messages::describe_string(*str);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (c == '-' || is_digit(c)) {
          auto n = number();
          if (!n) return n.error();
          found = describe_number(*n);
          break;
        }
        if (c < 0) return peek_error(kEofValue);
        return peek_error(kExpectedValue);
    }
    return error(messages::invalid_type(found, expected));
  }

  // --- containers ----------------------------------------------------------
  // Whether another member follows; at its key's opening quote when it does.
  Result<bool> has_next_key() {
    const int c = ws();
    if (c < 0) return peek_fail(kEofObject);
    if (c == '}') return false;
    if (first.back()) {
      first.back() = false;
      if (c == '"') return true;
      return peek_fail(kKeyMustBeString);
    }
    if (c == ',') {
      ++i;
      const int d = ws();
      if (d == '"') return true;
      if (d == '}') return peek_fail(kTrailingComma);
      if (d < 0) return peek_fail(kEofValue);
      return peek_fail(kKeyMustBeString);
    }
    return peek_fail(kExpectedObjectCommaOrEnd);
  }

  Result<bool> has_next_element() {
    const int c = ws();
    if (c < 0) return peek_fail(kEofList);
    if (c == ']') return false;
    if (first.back()) {
      first.back() = false;
      return true;
    }
    if (c == ',') {
      ++i;
      const int d = ws();
      if (d == ']') return peek_fail(kTrailingComma);
      if (d < 0) return peek_fail(kEofValue);
      return true;
    }
    return peek_fail(kExpectedListCommaOrEnd);
  }

  Result<void> colon() {
    const int c = ws();
    if (c == ':') {
      ++i;
      return {};
    }
    if (c < 0) return peek_fail(kEofObject);
    return peek_fail(kExpectedColon);
  }

  Result<void> end_map() {
    const int c = ws();
    if (c == '}') {
      ++i;
      leave();
      return {};
    }
    if (c < 0) return peek_fail(kEofObject);
    if (c == ',') return peek_fail(kTrailingComma);
    return peek_fail(kTrailingCharacters);
  }

  Result<void> end_seq() {
    const int c = ws();
    if (c == ']') {
      ++i;
      leave();
      return {};
    }
    if (c < 0) return peek_fail(kEofList);
    if (c == ',') {
      ++i;
      if (ws() == ']') return peek_fail(kTrailingComma);
      return peek_fail(kTrailingCharacters);
    }
    return peek_fail(kTrailingCharacters);
  }

  // Skips one value of any depth without building it and without a nesting
  // limit, checking its syntax on the way.
  Result<void> skip() {
    std::vector<char> frames;
    for (;;) {
      const int c = ws();
      bool opened = false;
      switch (c) {
        case 'n':
          ++i;
          if (auto r = ident("ull"); !r) return r;
          break;
        case 't':
          ++i;
          if (auto r = ident("rue"); !r) return r;
          break;
        case 'f':
          ++i;
          if (auto r = ident("alse"); !r) return r;
          break;
        case '"':
          ++i;
          if (auto r = string_body(nullptr); !r) return r;
          break;
        case '[':
          ++i;
          frames.push_back('[');
          opened = true;
          break;
        case '{':
          ++i;
          frames.push_back('{');
          opened = true;
          break;
        default:
          if (c == '-' || is_digit(c)) {
            if (auto n = number(false); !n) return std::unexpected(n.error());
            break;
          }
          if (c < 0) return peek_fail(kEofValue);
          return peek_fail(kExpectedValue);
      }
      bool accept_comma = !opened;
      for (;;) {
        if (frames.empty()) return {};
        const char frame = frames.back();
        const int d = ws();
        if (d < 0) return peek_fail(frame == '[' ? kEofList : kEofObject);
        if (d == ',' && accept_comma) {
          ++i;
          break;
        }
        if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
          ++i;
          frames.pop_back();
          accept_comma = true;
          continue;
        }
        if (accept_comma) return peek_fail(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        break;
      }
      if (frames.back() == '{') {
        const int k = ws();
        if (k < 0) return peek_fail(kEofObject);
        if (k != '"') return peek_fail(kKeyMustBeString);
        ++i;
        if (auto r = string_body(nullptr); !r) return r;
        if (auto r = colon(); !r) return r;
      }
    }
  }

  // --- whole values (nesting-limited) ------------------------------------------
  // A parsed value, built where it will live: strings are read straight into
  // their node, elements and members are parsed in place, so no subtree is
  // moved on its way up. The same lexing as `any`, so the same errors at the
  // same positions.
  Result<void> value_into(Value& out) {
    const int c = ws();
    switch (c) {
      case 'n': ++i; return ident("ull");
      case 't':
        ++i;
        out = Value(true);
        return ident("rue");
      case 'f':
        ++i;
        out = Value(false);
        return ident("alse");
      case '"':
        ++i;
        out = Value(std::string());
        return string_body(out.if_string());
      case '[': {
        if (auto r = enter(); !r) return r;
        out = Value(Array());
        Array& arr = *out.if_array();
        for (;;) {
          auto more = has_next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          if (auto r = value_into(arr.emplace_back()); !r) return r;
        }
        return end_seq();
      }
      case '{': {
        if (auto r = enter(); !r) return r;
        out = Value(Object());
        Object& obj = *out.if_object();
        std::string key;
        for (;;) {
          auto more = has_next_key();
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          ++i;  // the key's opening quote
          key.clear();
          if (auto r = string_body(&key); !r) return r;
          if (auto r = colon(); !r) return r;
          Value* member = nullptr;
          // Members written in key order (as every parsed value is written)
          // go to the end without a search.
          if (obj.empty() || obj.rbegin()->first < key) {
            member = &obj.emplace_hint(obj.end(), std::move(key), Value())->second;
          } else {
            auto [it, inserted] = obj.try_emplace(std::move(key));
            if (!inserted) it->second = Value();  // a repeated key keeps its last value
            member = &it->second;
          }
          if (auto r = value_into(*member); !r) return r;
        }
        return end_map();
      }
      default:
        if (c == '-' || is_digit(c)) {
          auto n = number();
          if (!n) return std::unexpected(n.error());
          switch (n->kind) {
            case Number::Kind::U64: out = Value(static_cast<unsigned long long>(n->u)); break;
            case Number::Kind::I64: out = Value(static_cast<long long>(n->i)); break;
            case Number::Kind::F64: out = Value(n->f); break;
          }
          return {};
        }
        if (c < 0) return peek_fail(kEofValue);
        return peek_fail(kExpectedValue);
    }
  }

  template <class Node, class Build>
  Result<Node> any(Build& build) {
    const int c = ws();
    switch (c) {
      case 'n':
        ++i;
        if (auto r = ident("ull"); !r) return std::unexpected(r.error());
        return build.null();
      case 't':
        ++i;
        if (auto r = ident("rue"); !r) return std::unexpected(r.error());
        return build.boolean(true);
      case 'f':
        ++i;
        if (auto r = ident("alse"); !r) return std::unexpected(r.error());
        return build.boolean(false);
      case '"': {
        auto str = string_at_quote();
        if (!str) return std::unexpected(str.error());
        return build.string(std::move(*str));
      }
      case '[': {
        if (auto r = enter(); !r) return std::unexpected(r.error());
        auto arr = build.array();
        for (;;) {
          auto more = has_next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          auto v = any<Node>(build);
          if (!v) return v;
          build.push(arr, std::move(*v));
        }
        if (auto r = end_seq(); !r) return std::unexpected(r.error());
        return build.finish_array(std::move(arr));
      }
      case '{': {
        if (auto r = enter(); !r) return std::unexpected(r.error());
        auto obj = build.object();
        for (;;) {
          auto more = has_next_key();
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          auto key = string_at_quote();
          if (!key) return std::unexpected(key.error());
          if (auto r = colon(); !r) return std::unexpected(r.error());
          auto v = any<Node>(build);
          if (!v) return v;
          build.insert(obj, std::move(*key), std::move(*v));
        }
        if (auto r = end_map(); !r) return std::unexpected(r.error());
        return build.finish_object(std::move(obj));
      }
      default:
        if (c == '-' || is_digit(c)) {
          auto n = number();
          if (!n) return std::unexpected(n.error());
          switch (n->kind) {
            case Number::Kind::U64: return build.u64(n->u);
            case Number::Kind::I64: return build.i64(n->i);
            case Number::Kind::F64: return build.f64(n->f);
          }
        }
        if (c < 0) return peek_fail(kEofValue);
        return peek_fail(kExpectedValue);
    }
  }
};

namespace {

struct BufferedBuild {
  Buffered null() { return Buffered(); }
  Buffered boolean(bool b) { return Buffered(Buffered::Storage(b)); }
  Buffered string(std::string s) { return Buffered(Buffered::Storage(std::move(s))); }
  Buffered u64(std::uint64_t u) { return Buffered(Buffered::Storage(u)); }
  Buffered i64(std::int64_t v) { return Buffered(Buffered::Storage(v)); }
  Buffered f64(double d) { return Buffered(Buffered::Storage(d)); }
  Buffered::Elements array() { return {}; }
  void push(Buffered::Elements& a, Buffered v) { a.push_back(std::move(v)); }
  Buffered finish_array(Buffered::Elements a) { return Buffered(Buffered::Storage(std::move(a))); }
  Buffered::Members object() { return {}; }
  void insert(Buffered::Members& o, std::string k, Buffered v) { o.emplace_back(std::move(k), std::move(v)); }
  Buffered finish_object(Buffered::Members o) { return Buffered(Buffered::Storage(std::move(o))); }
};

}  // namespace

TextSource::TextSource(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
TextSource::~TextSource() = default;

Result<void> TextSource::finish() {
  if (impl_->ws() >= 0) return impl_->peek_fail(kTrailingCharacters);
  return {};
}

Result<std::string> TextSource::read_string(std::string_view expected) {
  const int c = impl_->ws();
  if (c < 0) return impl_->peek_fail(kEofValue);
  if (c == '"') return impl_->string_at_quote();
  return std::unexpected(impl_->peek_invalid_type(expected));
}

Result<bool> TextSource::read_bool(std::string_view expected) {
  const int c = impl_->ws();
  if (c < 0) return impl_->peek_fail(kEofValue);
  if (c == 't') {
    ++impl_->i;
    if (auto r = impl_->ident("rue"); !r) return std::unexpected(r.error());
    return true;
  }
  if (c == 'f') {
    ++impl_->i;
    if (auto r = impl_->ident("alse"); !r) return std::unexpected(r.error());
    return false;
  }
  return std::unexpected(impl_->peek_invalid_type(expected));
}

Result<double> TextSource::read_f64(std::string_view expected) {
  auto n = impl_->expect_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::U64: return static_cast<double>(n->u);
    case Number::Kind::I64: return static_cast<double>(n->i);
    case Number::Kind::F64: return n->f;
  }
  return n->f;
}

Result<std::uint64_t> TextSource::read_u64(std::string_view expected) {
  auto n = impl_->expect_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::U64: return n->u;
    case Number::Kind::I64: return impl_->fail(messages::invalid_value(describe_number(*n), expected));
    case Number::Kind::F64: break;
  }
  return impl_->fail(messages::invalid_type(describe_number(*n), expected));
}

Result<std::int64_t> TextSource::read_i64(std::string_view expected) {
  auto n = impl_->expect_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::U64:
      if (n->u > static_cast<std::uint64_t>(INT64_MAX))
        return impl_->fail(messages::invalid_value(describe_number(*n), expected));
      return static_cast<std::int64_t>(n->u);
    case Number::Kind::I64: return n->i;
    case Number::Kind::F64: break;
  }
  return impl_->fail(messages::invalid_type(describe_number(*n), expected));
}

Result<bool> TextSource::take_null() {
  if (impl_->ws() != 'n') return false;
  ++impl_->i;
  if (auto r = impl_->ident("ull"); !r) return std::unexpected(r.error());
  return true;
}

Result<Kind> TextSource::peek_kind() {
  const int c = impl_->ws();
  switch (c) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Seq;
    case '{': return Kind::Map;
    default:
      if (c == '-' || Impl::is_digit(c)) return Kind::Number;
      if (c < 0) return impl_->peek_fail(kEofValue);
      return impl_->peek_fail(kExpectedValue);
  }
}

Result<StructForm> TextSource::begin_struct(std::string_view expected) {
  const int c = impl_->ws();
  if (c < 0) return impl_->peek_fail(kEofValue);
  if (c == '{' || c == '[') {
    if (auto r = impl_->enter(); !r) return std::unexpected(r.error());
    return c == '{' ? StructForm::Map : StructForm::Seq;
  }
  return std::unexpected(impl_->peek_invalid_type(expected));
}

Result<std::optional<std::string>> TextSource::next_key() {
  auto more = impl_->has_next_key();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<std::string>{};
  auto key = impl_->string_at_quote();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>{std::move(*key)};
}

Result<void> TextSource::begin_member_value() {
  return impl_->colon();
}

Result<void> TextSource::skip_member_value() {
  if (auto r = impl_->colon(); !r) return r;
  return impl_->skip();
}

Result<void> TextSource::end_object() {
  return impl_->end_map();
}

Result<bool> TextSource::next_element() {
  return impl_->has_next_element();
}

Result<void> TextSource::end_struct_array(std::size_t) {
  return impl_->end_seq();
}

void TextSource::close_quietly(StructForm form) {
  const int close = static_cast<unsigned char>(form == StructForm::Seq ? ']' : '}');
  if (impl_->ws() == close) ++impl_->i;
  impl_->leave();
}

Result<void> TextSource::begin_seq(std::string_view expected) {
  const int c = impl_->ws();
  if (c < 0) return impl_->peek_fail(kEofValue);
  if (c == '[') return impl_->enter();
  return std::unexpected(impl_->peek_invalid_type(expected));
}

Result<void> TextSource::end_seq() {
  return impl_->end_seq();
}

Result<std::size_t> TextSource::read_unit_variant(std::span<const std::string_view> names) {
  auto match = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == name) return k;
    return impl_->fail(messages::unknown_variant(name, names));
  };
  const int c = impl_->ws();
  if (c < 0) return impl_->peek_fail(kEofValue);
  if (c == '"') {
    auto name = impl_->string_at_quote();
    if (!name) return std::unexpected(name.error());
    return match(*name);
  }
  if (c != '{') return impl_->peek_fail(kExpectedValue);
  if (auto r = impl_->enter(); !r) return std::unexpected(r.error());
  const int k = impl_->ws();
  if (k < 0) return impl_->peek_fail(kEofValue);
  if (k != '"') return std::unexpected(impl_->peek_invalid_type("variant identifier"));
  auto name = impl_->string_at_quote();
  if (!name) return std::unexpected(name.error());
  auto idx = match(*name);
  if (!idx) return idx;
  if (auto r = impl_->colon(); !r) return std::unexpected(r.error());
  const int v = impl_->ws();
  if (v < 0) return impl_->peek_fail(kEofValue);
  if (v != 'n') return std::unexpected(impl_->peek_invalid_type("unit"));
  ++impl_->i;
  if (auto r = impl_->ident("ull"); !r) return std::unexpected(r.error());
  const int e = impl_->ws();
  if (e == '}') {
    ++impl_->i;
    impl_->leave();
    return idx;
  }
  if (e < 0) return impl_->fail(kEofObject);
  return impl_->fail(kExpectedValue);
}

Result<Value> TextSource::read_value() {
  Value v;
  if (auto r = impl_->value_into(v); !r) return std::unexpected(std::move(r.error()));
  return v;
}

Result<Buffered> TextSource::read_buffered() {
  BufferedBuild b;
  return impl_->any<Buffered>(b);
}

JsonReadError TextSource::data_error(std::string message) const {
  return impl_->error(message);
}

JsonReadError TextSource::invalid_type(std::string_view expected) {
  if (impl_->ws() < 0) return impl_->peek_error(kEofValue);
  return impl_->peek_invalid_type(expected);
}

}  // namespace support::json
