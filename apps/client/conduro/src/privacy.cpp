#include "conduro/privacy.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "platform/app_identity.hpp"
#include "support/leveled_log.hpp"
#include "support/secrets.hpp"

namespace conduro {

namespace log = support::leveled;

// --- wildcard patterns -------------------------------------------------------------

namespace {

std::string pattern_error(std::size_t position, std::string_view reason) {
  return fmt::format("Pattern syntax error near position {}: {}", position, reason);
}

// One character as a regex literal: ASCII punctuation escaped, everything
// else (letters, digits, non-ASCII) as it is.
void append_literal(std::string& out, char32_t c) {
  if (c < 0x80) {
    const auto ch = static_cast<char>(c);
    const bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!alnum) {
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        return;
      }
      out += '\\';
    }
    out += ch;
    return;
  }
  char buffer[4];
  int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
  out.append(buffer, static_cast<std::size_t>(length));
}

constexpr std::string_view kAnyChar = "(?s:.)";

}  // namespace

std::expected<WildcardPattern, std::string> WildcardPattern::compile(std::string_view pattern) {
  std::vector<char32_t> chars;
  {
    const auto* s = reinterpret_cast<const uint8_t*>(pattern.data());
    const auto length = static_cast<int32_t>(pattern.size());
    for (int32_t i = 0; i < length;) {
      UChar32 c;
      // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's decoder advances `i` in its own condition.
      U8_NEXT(s, i, length, c);
      if (c < 0) return std::unexpected(pattern_error(chars.size(), "invalid UTF-8"));
      chars.push_back(static_cast<char32_t>(c));
    }
  }

  std::string regex = "\\A";
  const std::size_t n = chars.size();
  for (std::size_t i = 0; i < n;) {
    const char32_t c = chars[i];
    if (c == '*') {
      while (i < n && chars[i] == '*') ++i;
      regex += "(?s:.*)";
      continue;
    }
    if (c == '?') {
      regex += kAnyChar;
      ++i;
      continue;
    }
    if (c != '[') {
      append_literal(regex, c);
      ++i;
      continue;
    }
    // A set takes at least one member; its first member may be "]".
    const bool negated = i + 4 <= n && chars[i + 1] == '!';
    const std::size_t first = negated ? i + 2 : i + 1;
    std::optional<std::size_t> close;
    if (negated || (i + 3 <= n && chars[i + 1] != '!')) {
      for (std::size_t k = first + 1; k < n; ++k)
        if (chars[k] == ']') {
          close = k;
          break;
        }
    }
    if (!close) return std::unexpected(pattern_error(i, "invalid range pattern"));

    std::string members;
    for (std::size_t k = first; k < *close;) {
      if (k + 2 < *close && chars[k + 1] == '-') {
        // A reversed range holds nothing.
        if (chars[k] <= chars[k + 2]) {
          append_literal(members, chars[k]);
          members += '-';
          append_literal(members, chars[k + 2]);
        }
        k += 3;
      } else {
        append_literal(members, chars[k]);
        ++k;
      }
    }
    if (members.empty()) regex += negated ? std::string(kAnyChar) : "(?!)";
    else regex += (negated ? "[^" : "[") + members + "]";
    i = *close + 1;
  }
  regex += "\\z";

  auto compiled = support::Regex::compile(regex);
  if (!compiled) return std::unexpected(compiled.error());
  return WildcardPattern(std::string(pattern), std::move(*compiled));
}

// --- blocklists ----------------------------------------------------------------------

PrivacyFilter::PrivacyFilter(const PrivacyConfig& config)
    : blocked_apps_(config.blocked_apps),
      redact_credit_cards_(config.redact_credit_cards),
      redact_ssn_(config.redact_ssn),
      redact_api_keys_(config.redact_api_keys),
      redact_emails_(config.redact_emails),
      redact_phone_numbers_(config.redact_phone_numbers) {
  for (const auto& entry : blocked_apps_) {
    auto pattern = WildcardPattern::compile(entry);
    if (pattern) patterns_.push_back(std::move(*pattern));
    else log::warn("Invalid blocked app pattern '{}': {}", entry, pattern.error());
  }
}

bool PrivacyFilter::is_always_blacklisted(std::string_view text) {
  return platform::app_ids::is_always_blocked(text);
}

bool PrivacyFilter::is_blocked(std::string_view text) const {
  if (is_always_blacklisted(text)) {
    log::debug("App '{}' is always blacklisted", text);
    return true;
  }
  for (const auto& pattern : patterns_) {
    if (pattern.matches(text)) {
      log::debug("App '{}' blocked by pattern '{}'", text, pattern.source());
      return true;
    }
  }
  return false;
}

bool PrivacyFilter::is_record_blocked(const std::optional<std::string>& bundle_id, std::string_view app_name) const {
  return bundle_id ? is_blocked(*bundle_id) : is_blocked(app_name);
}

void PrivacyFilter::block_app(const std::string& text) {
  auto pattern = WildcardPattern::compile(text);
  if (!pattern) return;
  patterns_.push_back(std::move(*pattern));
  blocked_apps_.push_back(text);
  log::debug("Added '{}' to blocklist", text);
}

void PrivacyFilter::unblock_app(const std::string& text) {
  if (is_always_blacklisted(text)) {
    log::debug("Cannot unblock '{}' - it is always blacklisted", text);
    return;
  }
  std::erase(blocked_apps_, text);
  std::erase_if(patterns_, [&](const WildcardPattern& p) { return p.source() == text; });
  log::debug("Removed '{}' from blocklist", text);
}

// --- redaction -----------------------------------------------------------------------

bool is_card_number(std::string_view matched) {
  std::string digits;
  for (char c : matched)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() < 13 || digits.size() > 19) return false;
  if (std::all_of(digits.begin(), digits.end(), [&](char c) { return c == digits[0]; })) return false;
  int sum = 0;
  bool double_it = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (double_it) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    double_it = !double_it;
  }
  return sum % 10 == 0;
}

namespace {

// The expressions, compiled once per process on first use. \d, \s and \b are
// the Unicode ones.
struct Expressions {
  support::Regex credit_card = must("\\b(?:\\d{4}[-\\s]?){3,4}\\d{1,4}\\b");
  support::Regex ssn = must("\\b\\d{3}-\\d{2}-\\d{4}\\b");
  support::Regex email = must("\\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Z|a-z]{2,}\\b");
  support::Regex phone = must("\\b(?:\\+1[-.\\s]?)?\\(?\\d{3}\\)?[-.\\s]?\\d{3}[-.\\s]?\\d{4}\\b");

  static support::Regex must(std::string_view pattern) {
    auto r = support::Regex::compile(pattern);
    // Fixed texts: a failure here is a programming error caught by the tests.
    if (!r) throw std::logic_error(fmt::format("redaction expression does not compile: {}", r.error()));
    return std::move(*r);
  }
};

const Expressions& expressions() {
  static const Expressions instance;
  return instance;
}

// The same kinds of data as text recognition reads them off the screen: a
// blank inside a token ("sk_live_ 4eC39..."), a blank around a separator or
// the "@", a ";" for a ":", a dash of another width, and letters for the
// digits they look like (O for 0, l, I or | for 1, S for 5, B for 8). Never
// a line break: what recognition puts on separate lines stays apart.
struct RecognisedExpressions {
  // A digit as recognition may read it.
  static constexpr std::string_view kDigit = "[0-9OoIl|SB]";
  static constexpr std::string_view kDash = "[ \\t]?[-\u2013\u2014]?[ \\t]?";

  support::Regex credit_card =
      Expressions::must(fmt::format("(?<![A-Za-z0-9])(?:{0}{{4}}{1}){{3,4}}{0}{{1,4}}(?![A-Za-z0-9])", kDigit, kDash));
  support::Regex ssn = Expressions::must(
      fmt::format("(?<![A-Za-z0-9]){0}{{3}}[ \\t]?[-\u2013\u2014][ \\t]?{0}{{2}}[ \\t]?[-\u2013\u2014][ \\t]?{0}{{4}}"
                  "(?![A-Za-z0-9])",
                  kDigit));
  // The key's name, its separator, then a value of up to four pieces on one
  // line (how many characters it needs is checked on the match); a piece
  // followed by a separator is the next name, not part of the value.
  support::Regex api_key = Expressions::must(
      "(?i)((?:ap[i1l|]|[s5]ecret|acce[s5][s5]|auth)[ \\t]?[_\\-.]?[ \\t]?(?:key|t[o0]ken))"
      "['\"\u2018\u2019\u201C\u201D]?[ \\t]*[:=;][ \\t]*['\"\u2018\u2019\u201C\u201D]?"
      "([A-Za-z0-9_\\-\u2013\u2014]+(?:[ \\t](?![A-Za-z0-9_\\-\u2013\u2014]+[ \\t]*[:=;])"
      "[A-Za-z0-9_\\-\u2013\u2014]+){0,3})");
  support::Regex aws_key = Expressions::must("(?i)(A[ \\t]?K[ \\t]?[I1l|][ \\t]?A(?:[ \\t]?[0-9A-Z]){16})");
  support::Regex password_field = Expressions::must(
      "(?i)(pa[s5][s5][ \\t]?w[o0]rd|pa[s5][s5]wd|pwd)"
      "['\"\u2018\u2019\u201C\u201D]?[ \\t]*[:=;][ \\t]*['\"\u2018\u2019\u201C\u201D]?"
      "([^\\s'\"]+(?:[ \\t](?![^\\s'\":=;]+[ \\t]*[:=;])[^\\s'\"]+)?)");
  support::Regex email = Expressions::must("\\b[A-Za-z0-9._%+-]+[ \\t]?@[ \\t]?[A-Za-z0-9.-]+\\.[A-Za-z]{2,}\\b");
  support::Regex phone = Expressions::must(
      "\\b(?:\\+1[ \\t]?[-.]?[ \\t]?)?\\(?\\d{3}\\)?[ \\t]?[-.]?[ \\t]?\\d{3}[ \\t]?[-.]?[ \\t]?\\d{4}\\b");
};

const RecognisedExpressions& recognised_expressions() {
  static const RecognisedExpressions instance;
  return instance;
}

// The digits of a recognised number, look-alike letters read as the digits
// they stand for; none when fewer than half of its characters are digits.
std::optional<std::string> recognised_digits(std::string_view matched) {
  std::string digits;
  std::size_t real = 0;
  for (const char c : matched) {
    switch (c) {
      case 'O':
      case 'o': digits += '0'; break;
      case 'I':
      case 'l':
      case '|': digits += '1'; break;
      case 'S': digits += '5'; break;
      case 'B': digits += '8'; break;
      default:
        if (c >= '0' && c <= '9') {
          digits += c;
          ++real;
        }
    }
  }
  if (real * 2 < digits.size()) return std::nullopt;
  return digits;
}

std::size_t non_blank(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c != ' ' && c != '\t'; }));
}

// "$1=" followed by the token: the key's name is kept, its value replaced.
std::string keep_name(const support::RegexMatch& m, std::string_view token) {
  return std::string(m.group(1).value_or("")) + "=" + std::string(token);
}

}  // namespace

std::string PrivacyFilter::redact(std::string_view text) const {
  const Expressions& e = expressions();
  std::string out(text);
  if (redact_credit_cards_)
    out = e.credit_card.replace_all(out, [](const support::RegexMatch& m) {
      return is_card_number(m.text()) ? std::string("[REDACTED_CARD]") : std::string(m.text());
    });
  if (redact_ssn_) out = e.ssn.replace_all(out, "[REDACTED_SSN]");
  // Keys, tokens (bearer, web tokens, providers' prefixes, "token=…"),
  // cloud access key ids and password fields.
  if (redact_api_keys_) out = support::secrets::redact_credentials(out);
  if (redact_emails_) out = e.email.replace_all(out, "[REDACTED_EMAIL]");
  if (redact_phone_numbers_) out = e.phone.replace_all(out, "[REDACTED_PHONE]");
  return out;
}

std::string PrivacyFilter::redact_recognised(std::string_view text) const {
  const RecognisedExpressions& e = recognised_expressions();
  std::string out(text);
  if (redact_credit_cards_)
    out = e.credit_card.replace_all(out, [](const support::RegexMatch& m) {
      const auto digits = recognised_digits(m.text());
      return digits && is_card_number(*digits) ? std::string("[REDACTED_CARD]") : std::string(m.text());
    });
  if (redact_ssn_)
    out = e.ssn.replace_all(out, [](const support::RegexMatch& m) {
      return recognised_digits(m.text()) ? std::string("[REDACTED_SSN]") : std::string(m.text());
    });
  if (redact_api_keys_) {
    out = e.api_key.replace_all(out, [](const support::RegexMatch& m) {
      return non_blank(m.group(2).value_or("")) >= 20 ? keep_name(m, "[REDACTED_KEY]") : std::string(m.text());
    });
    out = e.aws_key.replace_all(out, "[REDACTED_AWS_KEY]");
    out = e.password_field.replace_all(out, [](const support::RegexMatch& m) {
      return non_blank(m.group(2).value_or("")) >= 4 ? keep_name(m, "[REDACTED_PASSWORD]") : std::string(m.text());
    });
  }
  if (redact_emails_) out = e.email.replace_all(out, "[REDACTED_EMAIL]");
  if (redact_phone_numbers_) out = e.phone.replace_all(out, "[REDACTED_PHONE]");
  // Then what any text is redacted for.
  return redact(out);
}

void PrivacyFilter::redact_record(ExtractedContent& record) const {
  record.content = record.extraction_method == "ocr" ? redact_recognised(record.content) : redact(record.content);
  if (record.title) record.title = redact(*record.title);
  if (record.url) record.url = redact(*record.url);
}

}  // namespace conduro
