#include "glyphon/privacy_filter.hpp"

#include <gtest/gtest.h>

namespace glyphon {
namespace {

using Opt = std::optional<std::string>;

TEST(PrivacyFilter, BlocksBuiltInAndCustomAppsAndTitles) {
  PrivacyFilter filter;
  struct Case {
    Opt bundle;
    Opt title;
    bool blocked;
  };
  const Case cases[] = {
      {"com.apple.Passwords", std::nullopt, true},
      {"com.apple.passwords", std::nullopt, true},  // ids in any case
      {"org.gnome.Terminal", std::nullopt, true},   // the Linux counterparts
      {"KeePassXC", "Notes", true},
      {"org.example.Notes", std::nullopt, false},
      {std::nullopt, "Please SIGN In to continue", true},
      {std::nullopt, "Homelessness report", true},  // "ssn" inside a word
      {std::nullopt, "login.example.com", true},
      {std::nullopt, "Weekly accounts.google.com check", true},
      {std::nullopt, "secure.bank.example", true},
      {std::nullopt, "Quarterly plan", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle.value_or("-") + " / " + c.title.value_or("-"));
    EXPECT_EQ(filter.should_block_capture(c.bundle, c.title), c.blocked);
  }

  filter.remove_blocked_bundle_id("com.apple.Passwords");
  EXPECT_TRUE(filter.should_block_capture(Opt("com.apple.Passwords"), std::nullopt));
  filter.add_blocked_bundle_id("org.example.Notes");
  EXPECT_TRUE(filter.should_block_capture(Opt("org.example.Notes"), std::nullopt));
  filter.remove_blocked_bundle_id("org.example.Notes");
  EXPECT_FALSE(filter.should_block_capture(Opt("org.example.Notes"), std::nullopt));
  filter.add_blocked_title_pattern("PROJECT X");
  EXPECT_TRUE(filter.should_block_capture(std::nullopt, Opt("notes on project x")));

  PrivacyFilter off(PrivacyFilter::Config{.enabled = false});
  EXPECT_FALSE(off.should_block_capture(Opt("com.apple.Passwords"), Opt("password")));
  CaptureContext context;
  context.application_bundle_id = "org.example.Notes";
  EXPECT_FALSE(filter.should_block_capture(context));
}

TEST(PrivacyFilter, RedactsTheSensitiveShapesInOrder) {
  PrivacyFilter filter;
  struct Case {
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      {"card 4111 1111 1111 1111 ok", "card [REDACTED-CC] ok"},
      {"amex 3782-822463-10005.", "amex [REDACTED-CC]."},
      {"ssn 123-45-6789", "ssn [REDACTED-SSN]"},
      {"call (555) 123-4567", "call [REDACTED-PHONE]"},
      {"call 555.123.4567", "call [REDACTED-PHONE]"},
      {"call +15551234567", "call [REDACTED-PHONE]"},
      {"call +1 555 123 4567", "call +1 [REDACTED-PHONE]"},
      {"api_key: 'abcdefghijklmnopqrstuvwx'", "[REDACTED-KEY]"},
      {"Authorization: Bearer abc.def-ghi_jklmnopqrstu", "Authorization: [REDACTED-KEY]"},
      {"key sk-abcdefghijklmnopqrstuvwxyz", "key [REDACTED-KEY]"},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123456789", "[REDACTED-KEY]"},
      {"Password: hunter2 now", "[REDACTED-PASSWORD] now"},
      {"pwd=x1", "[REDACTED-PASSWORD]"},
      {"12345678901234567", "12345678901234567"},
      // Arabic-Indic digits are digits too.
      {"ssn ١٢٣-٤٥-٦٧٨٩", "ssn [REDACTED-SSN]"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(filter.redact_sensitive_content(c.text), c.redacted);
  }
  PrivacyFilter keep(PrivacyFilter::Config{.redact_sensitive_patterns = false});
  EXPECT_EQ(keep.redact_sensitive_content("Password: x"), "Password: x");
}

}  // namespace
}  // namespace glyphon
