// What the router must never capture, and what it removes from captured text.
//
// Two blocklists: the fixed always-blocked list (shared with the other
// capture programs, matched without regard to letter case), which nothing
// lifts, and the user blocklist of wildcard patterns, which starts from the
// configuration and changes with the main program's commands. Redaction
// replaces card numbers, social security numbers, API keys and tokens, cloud
// access keys, password fields, e-mail addresses and phone numbers by fixed
// tokens.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conduro/config.hpp"
#include "conduro/types.hpp"
#include "support/regex.hpp"

namespace conduro {

// A wildcard pattern matched against a whole text, case-sensitively: "*" any
// run of characters (also none, also "/"), "?" one character, "[abc]" and
// "[a-z]" one character of a set, "[!...]" one character outside it. "[" has
// to open a set with at least one member and a closing "]".
class WildcardPattern {
 public:
  // The compiler's message for a text that is not a valid pattern, such as
  // "Pattern syntax error near position 0: invalid range pattern".
  static std::expected<WildcardPattern, std::string> compile(std::string_view pattern);

  [[nodiscard]] bool matches(std::string_view text) const { return regex_.matches_whole(text); }
  [[nodiscard]] const std::string& source() const { return source_; }

 private:
  WildcardPattern(std::string source, support::Regex regex) : source_(std::move(source)), regex_(std::move(regex)) {}
  std::string source_;
  support::Regex regex_;
};

class PrivacyFilter {
 public:
  // The user blocklist from `privacy.blocked_apps` (an entry that is not a
  // valid pattern is kept in the list, left out of the patterns and warned
  // about) and the five redaction switches.
  explicit PrivacyFilter(const PrivacyConfig& config);

  // The fixed list: exact names, wildcard patterns and lower-case substrings,
  // each compared without regard to letter case.
  [[nodiscard]] static bool is_always_blacklisted(std::string_view text);

  // Always blacklisted, or matched whole by a user pattern.
  [[nodiscard]] bool is_blocked(std::string_view text) const;

  // A record's application: its bundle id when it has one, else its
  // application name, so a record without an id still meets the blocklists.
  [[nodiscard]] bool is_record_blocked(const std::optional<std::string>& bundle_id, std::string_view app_name) const;

  // Adds a valid pattern to the user blocklist (duplicates are kept); an
  // invalid one changes nothing.
  void block_app(const std::string& text);
  // Removes every entry equal to the text, unless it is always blacklisted.
  void unblock_app(const std::string& text);

  // The text with every enabled kind of sensitive data replaced.
  [[nodiscard]] std::string redact(std::string_view text) const;
  // The same for text read off the screen by text recognition, which may
  // put blanks inside a secret, read ";" for ":" or letters for the digits
  // they look like: the patterns tolerate that, then `redact` runs as well.
  [[nodiscard]] std::string redact_recognised(std::string_view text) const;
  // A record's content, title and address, each redacted; recognised
  // content (extraction method "ocr") as `redact_recognised` says.
  void redact_record(ExtractedContent& record) const;

  [[nodiscard]] const std::vector<std::string>& blocked_apps() const { return blocked_apps_; }
  [[nodiscard]] std::size_t pattern_count() const { return patterns_.size(); }

 private:
  std::vector<std::string> blocked_apps_;
  std::vector<WildcardPattern> patterns_;
  bool redact_credit_cards_;
  bool redact_ssn_;
  bool redact_api_keys_;
  bool redact_emails_;
  bool redact_phone_numbers_;
};

// Whether the ASCII digits of a card-number match make a card number: 13 to
// 19 of them, not all the same, passing the Luhn check.
bool is_card_number(std::string_view matched);

}  // namespace conduro
