#include "conduro/privacy.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/log.hpp"

namespace conduro {
namespace {

TEST(WildcardPattern, MatchesWholeTextsCaseSensitively) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"com.example.*", "com.example.app", true},
      {"com.example.*", "com.example.", true},
      {"com.example.*", "com.example", false},  // the dot must be there
      {"com.example.*", "COM.EXAMPLE.APP", false},
      {"com.example.*", "com.exampleXapp", false},    // "." is literal
      {"com.example.*", "com.example.a/b\nc", true},  // "*" crosses "/" and line ends
      {"com.example.*", "xcom.example.app", false},   // whole text only
      {"*", "", true},
      {"**", "anything", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "acb", false},
      {"?", "a", true},
      {"?", "\xC3\xA9", true},  // one character of two bytes
      {"?", "", false},
      {"?", "ab", false},
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]", "b", true},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[]]", "]", true},  // a leading "]" is a member
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[z-a]", "m", false},  // a reversed range holds nothing
      {"[!z-a]", "m", true},
      {"[\\]", "\\", true},  // no escapes: a backslash is a member
      {"(x)+|y", "(x)+|y", true},
      {"(x)+|y", "xx", false},
      {"\\d", "\\d", true},
      {"\\d", "1", false},
      {"*bank*", "com.bigbank.app", true},
      {"*kestrin*", "com.kestrin.desktop", true},
  };
  for (const auto& c : cases) {
    auto p = WildcardPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(c.text), c.matches) << c.pattern << " / " << c.text;
  }
}

TEST(WildcardPattern, RefusesUnfinishedSets) {
  const std::pair<std::string, std::string> cases[] = {
      {"[", "Pattern syntax error near position 0: invalid range pattern"},
      {"[a", "Pattern syntax error near position 0: invalid range pattern"},
      {"[]", "Pattern syntax error near position 0: invalid range pattern"},
      {"[!]", "Pattern syntax error near position 0: invalid range pattern"},
      {"[!a", "Pattern syntax error near position 0: invalid range pattern"},
      {"ab[c", "Pattern syntax error near position 2: invalid range pattern"},
      {"\xC3\xA9[", "Pattern syntax error near position 1: invalid range pattern"},
  };
  for (const auto& [pattern, message] : cases) {
    auto p = WildcardPattern::compile(pattern);
    ASSERT_FALSE(p) << pattern;
    EXPECT_EQ(p.error(), message);
  }
}

PrivacyConfig privacy(std::vector<std::string> blocked, bool all_switches = false) {
  PrivacyConfig c;
  c.blocked_apps = std::move(blocked);
  if (all_switches) c.redact_emails = c.redact_phone_numbers = true;
  return c;
}

TEST(PrivacyFilter, AlwaysBlockedIgnoresLetterCase) {
  const std::pair<std::string, bool> cases[] = {
      {"com.1password.1password", true},
      {"Com.Apple.Terminal", true},  // exact names, whatever the case
      {"Bitwarden", true},           // "*bitwarden*" whatever the case
      {"io.BITWARDEN.desktop", true},
      {"x.DAVINCIRESOLVE.y", true},  // lower-cased substring
      {"com.apple.systemPREFERENCES", true},
      {"org.gnome.Terminal", true},  // the Linux ids
      {"ORG.GNOME.NAUTILUS", true},
      {"com.kestrin.desktop", true},  // the assistant itself
      {"org.gnome.gedit", false},
      {"com.example.app", false},
      {"", false},
  };
  for (const auto& [id, blocked] : cases) EXPECT_EQ(PrivacyFilter::is_always_blacklisted(id), blocked) << id;
}

TEST(PrivacyFilter, UserBlocklistCommands) {
  support::log::ScopedSink quiet(support::log::Stream::out, std::make_shared<support::log::MemorySink>());
  PrivacyFilter filter(privacy({"com.example.*", "["}));
  // The invalid entry stays listed but blocks nothing.
  EXPECT_EQ(filter.blocked_apps().size(), 2u);
  EXPECT_EQ(filter.pattern_count(), 1u);
  EXPECT_TRUE(filter.is_blocked("com.example.app"));
  EXPECT_FALSE(filter.is_blocked("com.example"));
  EXPECT_FALSE(filter.is_blocked("COM.EXAMPLE.APP"));  // user patterns keep their case
  EXPECT_TRUE(filter.is_blocked("com.1password.1password"));

  filter.block_app("[");
  EXPECT_EQ(filter.blocked_apps().size(), 2u);
  filter.block_app("org.twice");
  filter.block_app("org.twice");
  EXPECT_EQ(filter.pattern_count(), 3u);
  filter.unblock_app("org.twice");  // every copy goes
  EXPECT_FALSE(filter.is_blocked("org.twice"));
  EXPECT_EQ(filter.pattern_count(), 1u);

  // Another pattern that matches is not removed by unblocking a name.
  filter.unblock_app("com.example.app");
  EXPECT_TRUE(filter.is_blocked("com.example.app"));
  // The fixed list cannot be lifted.
  filter.unblock_app("com.1password.1password");
  EXPECT_TRUE(filter.is_blocked("com.1password.1password"));
}

TEST(PrivacyFilter, InvalidConfiguredEntryIsWarnedAbout) {
  auto sink = std::make_shared<support::log::MemorySink>();
  support::log::ScopedSink scope(support::log::Stream::out, sink);
  PrivacyFilter filter(privacy({"ok.app", "bad["}));
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(27),
            "  WARN Invalid blocked app pattern 'bad[': Pattern syntax error near position 3: invalid range pattern");
}

TEST(PrivacyFilter, RecordsWithoutBundleIdMeetTheBlocklistByName) {
  PrivacyFilter filter(privacy({"My Bank"}));
  EXPECT_TRUE(filter.is_record_blocked(std::nullopt, "KeePassXC"));
  EXPECT_TRUE(filter.is_record_blocked(std::nullopt, "My Bank"));
  EXPECT_FALSE(filter.is_record_blocked(std::nullopt, "Notes"));
  EXPECT_FALSE(filter.is_record_blocked(std::string("org.ok"), "My Bank"));  // the id decides when there is one
  EXPECT_TRUE(filter.is_record_blocked(std::string("org.gnome.Terminal"), "Notes"));
}

TEST(Redaction, DefaultSwitches) {
  const PrivacyFilter filter(privacy({}));
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"card 4111 1111 1111 1111 end", "card [REDACTED_CARD] end"},
      {"4111-1111-1111-1111", "[REDACTED_CARD]"},
      {"4222222222222", "[REDACTED_CARD]"},  // 13 digits
      // No-break spaces are white space between the groups.
      {"4111\xC2\xA0"
       "1111\xC2\xA0"
       "1111\xC2\xA0"
       "1111",
       "[REDACTED_CARD]"},
      {"4111 1111 1111 1112", "4111 1111 1111 1112"},    // fails the Luhn check
      {"4444 4444 4444 4444", "4444 4444 4444 4444"},    // all one digit
      {"12345678901234567890", "12345678901234567890"},  // 20 digits
      // Arabic-Indic digits match the pattern but are not ASCII digits: no card.
      {"\xD9\xA4\xD9\xA1\xD9\xA1\xD9\xA1 \xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1 \xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1 "
       "\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1",
       "\xD9\xA4\xD9\xA1\xD9\xA1\xD9\xA1 \xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1 \xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1 "
       "\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1"},
      {"SSN 123-45-6789.", "SSN [REDACTED_SSN]."},
      // \d is any decimal digit: an Arabic-Indic social security number goes.
      {"\xD9\xA1\xD9\xA2\xD9\xA3-\xD9\xA4\xD9\xA5-\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9", "[REDACTED_SSN]"},
      {"x123-45-6789", "x123-45-6789"},  // no boundary before it
      {"api_key: 'abcdefghijklmnopqrstu'", "api_key=[REDACTED_KEY]'"},
      {"API-KEY=ABCDEFGHIJKLMNOPQRST1234 rest", "API-KEY=[REDACTED_KEY] rest"},
      {"auth_token :\xC2\xA0\"aaaaaaaaaaaaaaaaaaaaaaaaa\"", "auth_token=[REDACTED_KEY]\""},
      {"api_key: short123", "api_key: short123"},
      {"xxAKIAIOSFODNN7EXAMPLEyy", "xx[REDACTED_AWS_KEY]yy"},
      {"akiaiosfodnn7example", "[REDACTED_AWS_KEY]"},
      {"Password: hunter2", "Password=[REDACTED_PASSWORD]"},
      {"Password: abc", "Password: abc"},
      {"pwd=\"s3cr3t\" next", "pwd=[REDACTED_PASSWORD]\" next"},
      {"mail me@example.com", "mail me@example.com"},
      {"call 555-123-4567", "call 555-123-4567"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(filter.redact(text), redacted) << text;
}

TEST(Redaction, AllSwitchesAndTheirOrder) {
  const PrivacyFilter filter(privacy({}, true));
  const std::pair<std::string, std::string> cases[] = {
      {"mail me@example.com now", "mail [REDACTED_EMAIL] now"},
      {"a|b@x.c|m", "a|[REDACTED_EMAIL]"},  // "|" is in the class of the ending
      {"call 555-123-4567", "call [REDACTED_PHONE]"},
      {"call +1 555.123.4567", "call +1 [REDACTED_PHONE]"},
      // The card goes first, before the phone pattern could take part of it.
      {"4111 1111 1111 1111", "[REDACTED_CARD]"},
      {"123-45-6789", "[REDACTED_SSN]"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(filter.redact(text), redacted) << text;

  PrivacyConfig off = privacy({});
  off.redact_credit_cards = off.redact_ssn = off.redact_api_keys = false;
  const PrivacyFilter none(off);
  for (std::string text : {"4111 1111 1111 1111", "123-45-6789", "Password: hunter2", "AKIAIOSFODNN7EXAMPLE"})
    EXPECT_EQ(none.redact(text), text);
}

// Text recognition puts blanks inside tokens, reads ";" for ":" and letters
// for digits: recognised text is redacted all the same, while the same forms
// in text read directly are left alone (they are not the data's own forms).
TEST(Redaction, RecognisedTextToleratesWhatRecognitionInserts) {
  const PrivacyFilter filter(privacy({}, true));
  const std::pair<std::string, std::string> cases[] = {
      {"api_key: sk_live_ 4eC39HqLyjWDarjtT1zdp7dc", "api_key=[REDACTED_KEY]"},
      {"api _key = sk_live_4eC39Hq LyjWDarjtT1zdp7dc\nnext line", "api _key=[REDACTED_KEY]\nnext line"},
      {"SECRET-KEY; 'abcdefghij klmnopqrstuv'", "SECRET-KEY=[REDACTED_KEY]'"},
      {"apl_key: abcdefghijklmnopqrstuvwx", "apl_key=[REDACTED_KEY]"},
      {"auth t0ken: sk_live_ 4eC39HqLyjWD arjtT1zdp7dc", "auth t0ken=[REDACTED_KEY]"},
      {"api key: see the guide", "api key: see the guide"},  // too short for a key
      // The next name on the line is not taken as a piece of the value.
      {"api_key: sk_live_ 4eC39HqLyjWDarjtT1zdp7dc password: hunter22x",
       "api_key=[REDACTED_KEY] password=[REDACTED_PASSWORD]"},
      {"pwd: hunter22 token= x", "pwd=[REDACTED_PASSWORD] token= x"},
      {"AKIA IOSFODNN7 EXAMPLE", "[REDACTED_AWS_KEY]"},
      {"AK1AIOSFODNN7EXAMPLE", "[REDACTED_AWS_KEY]"},
      {"Passw0rd; hunter22", "Passw0rd=[REDACTED_PASSWORD]"},
      {"Password: hun ter2", "Password=[REDACTED_PASSWORD]"},
      {"card 4111 1111 1111 1lll end", "card [REDACTED_CARD] end"},
      {"card 4111-1111 -1111- 1111", "card [REDACTED_CARD]"},
      {"4111 1111 1111 1112", "4111 1111 1111 1112"},  // still the Luhn check
      {"BOSS SOBB OSSO lIII", "BOSS SOBB OSSO lIII"},  // words, not a number
      {"SSN 123 - 45 - 6789.", "SSN [REDACTED_SSN]."},
      {"SSN l23-4S-6789", "SSN [REDACTED_SSN]"},
      {"mail me @ example.com", "mail [REDACTED_EMAIL]"},
      {"call 555 - 123 - 4567", "call [REDACTED_PHONE]"},
      // A line break is never bridged.
      {"api_key: abcdefghij\nklmnopqrstuvwx", "api_key: abcdefghij\nklmnopqrstuvwx"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(filter.redact_recognised(text), redacted) << text;

  // Only recognised content is read this way.
  ExtractedContent read;
  read.content = "api_key: sk_live_ 4eC39HqLyjWDarjtT1zdp7dc";
  read.title = read.content;
  read.extraction_method = "accessibility";
  ExtractedContent recognised = read;
  recognised.extraction_method = "ocr";
  filter.redact_record(read);
  filter.redact_record(recognised);
  EXPECT_EQ(read.content, "api_key: sk_live_ 4eC39HqLyjWDarjtT1zdp7dc");
  EXPECT_EQ(recognised.content, "api_key=[REDACTED_KEY]");
  EXPECT_EQ(recognised.title, read.title) << "a window's title is not recognised text";

  // The switches hold for recognised text too.
  PrivacyConfig off = privacy({});
  off.redact_credit_cards = off.redact_ssn = off.redact_api_keys = false;
  const PrivacyFilter none(off);
  for (std::string text :
       {"4111 1111 1111 1lll", "l23-4S-6789", "Passw0rd; hunter22", "api_key: sk_live_ 4eC39HqLyjWDarjtT1zdp7dc"})
    EXPECT_EQ(none.redact_recognised(text), text);
}

TEST(Redaction, RecordTitleAndAddressToo) {
  const PrivacyFilter filter(privacy({}));
  ExtractedContent record;
  record.content = "SSN 123-45-6789";
  record.title = "Card 4111 1111 1111 1111";
  record.url = "https://example.org/?password=hunter22";
  filter.redact_record(record);
  EXPECT_EQ(record.content, "SSN [REDACTED_SSN]");
  EXPECT_EQ(record.title, "Card [REDACTED_CARD]");
  EXPECT_EQ(record.url, "https://example.org/?password=[REDACTED_PASSWORD]");
  ExtractedContent bare;
  filter.redact_record(bare);
  EXPECT_FALSE(bare.title || bare.url);
}

// The tokens a capture met in use: in a page, a title and an address.
TEST(Redaction, TokensInContentTitleAndAddress) {
  const PrivacyFilter filter(privacy({}));
  ExtractedContent record;
  record.content =
      "curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl' "
      "GITHUB_TOKEN ghp_0123456789abcdefghijABCDEFGHIJ012345";
  record.title = "Password reset token=Zm9vYmFyYmF6 - Mail";
  record.url = "https://app.example/cb?access_token=SECRETTOKEN123&state=1";
  filter.redact_record(record);
  EXPECT_EQ(record.content, "curl -H 'Authorization: Bearer [REDACTED_KEY]' GITHUB_TOKEN [REDACTED_KEY]");
  EXPECT_EQ(record.title, "Password reset token=[REDACTED_KEY] - Mail");
  EXPECT_EQ(record.url, "https://app.example/cb?access_token=[REDACTED_KEY]&state=1");
}

}  // namespace
}  // namespace conduro
