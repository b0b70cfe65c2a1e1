#include "glyphon/privacy_filter.hpp"

#include <algorithm>
#include <mutex>

#include "glyphon/log.hpp"
#include "platform/app_identity.hpp"
#include "support/regex.hpp"
#include "support/unicode.hpp"

namespace glyphon {

namespace {

namespace log = support::log;

// The fixed always-blocked names, as a list for those who ask. These lists
// are built once at start-up, where running out of memory ends the program
// either way.
// NOLINTNEXTLINE(cert-err58-cpp): as above.
const std::vector<std::string_view> kBlockedBundleIDs(platform::app_ids::always_blocked_names().begin(),
                                                      platform::app_ids::always_blocked_names().end());

// NOLINTNEXTLINE(cert-err58-cpp): as above.
const std::vector<std::string_view> kBlockedTitlePatterns = {
    "password",      "sign in",           "log in",        "login",    "signin",    "credit card",      "payment",
    "checkout",      "banking",           "bank of",       "paypal",   "venmo",     "private browsing", "incognito",
    "inprivate",     "keychain",          "1password",     "lastpass", "bitwarden", "two-factor",       "2fa",
    "authenticator", "verification code", "security code", "cvv",      "ssn",       "social security",
};

// NOLINTNEXTLINE(cert-err58-cpp): as above.
const std::vector<std::string_view> kBlockedURLPatterns = {
    "accounts.google.com", "login.",   "signin.",    "auth.",     "auth0.",    "secure.", "banking.", "pay.",
    "checkout.",           "account.", "myaccount.", "password.", "identity.",
};

struct Redaction {
  const char* pattern;
  const char* replacement;
};

// In order: each runs on the output of the one before. \d, \s, \w and \b
// are Unicode classes, as the patterns were written for.
constexpr Redaction kRedactions[] = {
    {R"(\b\d{4}[\s-]?\d{4}[\s-]?\d{4}[\s-]?\d{4}\b)", "[REDACTED-CC]"},
    {R"(\b\d{4}[\s-]?\d{6}[\s-]?\d{5}\b)", "[REDACTED-CC]"},
    {R"(\b\d{3}[\s-]?\d{2}[\s-]?\d{4}\b)", "[REDACTED-SSN]"},
    {R"(\b\d{3}[\s.-]?\d{3}[\s.-]?\d{4}\b)", "[REDACTED-PHONE]"},
    {R"(\(\d{3}\)[\s.-]?\d{3}[\s.-]?\d{4})", "[REDACTED-PHONE]"},
    {R"(\+1[\s.-]?\d{3}[\s.-]?\d{3}[\s.-]?\d{4})", "[REDACTED-PHONE]"},
    {R"((?i)(api[_-]?key|apikey|api[_-]?token|access[_-]?token|secret[_-]?key|auth[_-]?token)\s*[:=]\s*['\\"]?[\w\-]{20,}['\\"]?)",
     "[REDACTED-KEY]"},
    {R"((?i)bearer\s+[\w\-\.]{20,})", "[REDACTED-KEY]"},
    {R"(sk-[a-zA-Z0-9]{20,})", "[REDACTED-KEY]"},
    {R"(ghp_[a-zA-Z0-9]{36})", "[REDACTED-KEY]"},
    {R"(gho_[a-zA-Z0-9]{36})", "[REDACTED-KEY]"},
    {R"((?i)password\s*[:=]\s*\S+)", "[REDACTED-PASSWORD]"},
    {R"((?i)passwd\s*[:=]\s*\S+)", "[REDACTED-PASSWORD]"},
    {R"((?i)pwd\s*[:=]\s*\S+)", "[REDACTED-PASSWORD]"},
};

const std::vector<support::Regex>& redactions() {
  static const std::vector<support::Regex> compiled = [] {
    std::vector<support::Regex> out;
    for (const auto& r : kRedactions) out.push_back(support::Regex::compile(r.pattern).value());
    return out;
  }();
  return compiled;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

PrivacyFilter::PrivacyFilter() : PrivacyFilter(Config()) {}
PrivacyFilter::PrivacyFilter(Config config) : config_(std::move(config)) {}

const std::vector<std::string_view>& PrivacyFilter::blocked_bundle_i_ds() {
  return kBlockedBundleIDs;
}
const std::vector<std::string_view>& PrivacyFilter::blocked_title_patterns() {
  return kBlockedTitlePatterns;
}
const std::vector<std::string_view>& PrivacyFilter::blocked_url_patterns() {
  return kBlockedURLPatterns;
}

bool PrivacyFilter::should_block_capture(const std::optional<std::string>& bundle_id,
                                         const std::optional<std::string>& window_title) const {
  if (!config_.enabled) return false;
  if (bundle_id) {
    // The always-blocked applications, as every program that decides what
    // is never captured sees them.
    if (platform::app_ids::is_always_blocked(*bundle_id)) {
      log::info(channel::privacy_filter, "Blocked capture for app: {}", *bundle_id);
      return true;
    }
    if (config_.custom_blocked_bundle_i_ds.contains(*bundle_id)) {
      log::info(channel::privacy_filter, "Blocked capture for custom blocked app: {}", *bundle_id);
      return true;
    }
  }
  if (!window_title) return false;
  const std::string title = support::unicode::lower(*window_title);
  for (const auto pattern : kBlockedTitlePatterns) {
    if (contains(title, pattern)) {
      log::info(channel::privacy_filter, "Blocked capture for title pattern: {}", pattern);
      return true;
    }
  }
  for (const auto& pattern : config_.custom_blocked_title_patterns) {
    if (contains(title, support::unicode::lower(pattern))) {
      log::info(channel::privacy_filter, "Blocked capture for custom title pattern: {}", pattern);
      return true;
    }
  }
  for (const auto pattern : kBlockedURLPatterns) {
    if (contains(title, pattern)) {
      log::info(channel::privacy_filter, "Blocked capture for URL pattern: {}", pattern);
      return true;
    }
  }
  return false;
}

bool PrivacyFilter::should_block_capture(const CaptureContext& context) const {
  return should_block_capture(context.application_bundle_id, context.window_title);
}

std::string PrivacyFilter::redact_sensitive_content(std::string_view text) const {
  if (!config_.redact_sensitive_patterns) return std::string(text);
  std::string out(text);
  for (std::size_t i = 0; i < redactions().size(); ++i)
    out = redactions()[i].replace_all(out, kRedactions[i].replacement);
  return out;
}

void PrivacyFilter::add_blocked_bundle_id(const std::string& bundle_id) {
  config_.custom_blocked_bundle_i_ds.insert(bundle_id);
}
void PrivacyFilter::remove_blocked_bundle_id(const std::string& bundle_id) {
  config_.custom_blocked_bundle_i_ds.erase(bundle_id);
}
void PrivacyFilter::add_blocked_title_pattern(const std::string& pattern) {
  config_.custom_blocked_title_patterns.push_back(pattern);
}
void PrivacyFilter::update_config(Config config) {
  config_ = std::move(config);
}

}  // namespace glyphon
