// Credentials kept out of captured text, trace files and logs: each form a
// real secret comes in, and the look-alikes that must stay readable.
#include "support/secrets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/log.hpp"

namespace {

namespace secrets = support::secrets;

TEST(Secrets, EachFormOfCredentialIsRedacted) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      // Bearer tokens and JSON web tokens.
      {"Authorization: Bearer abcDEF123456789xyz", "Authorization: Bearer [REDACTED_KEY]"},
      {"bearer c2VjcmV0LXRva2VuLXZhbHVl==", "bearer [REDACTED_KEY]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U here",
       "jwt [REDACTED_KEY] here"},
      {"unsigned eyJhbGciOiJub25lIn0.eyJ1c2VyIjoiYm9iIn0.", "unsigned [REDACTED_KEY]"},
      // Provider prefixes.
      {"ghp_0123456789abcdefghijABCDEFGHIJ012345", "[REDACTED_KEY]"},
      {"gho_0123456789abcdefghijABCDEFGHIJ012345", "[REDACTED_KEY]"},
      {"ghs_0123456789abcdefghijABCDEFGHIJ012345 ghu_0123456789abcdefghijABCDEFGHIJ012345",
       "[REDACTED_KEY] [REDACTED_KEY]"},
      {"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz", "[REDACTED_KEY]"},
      {"glpat-abcdefghij0123456789", "[REDACTED_KEY]"},
      {"slack xoxb-1234567890-abcdefghij and xoxp-0987654321-zyxwvutsrq", "slack [REDACTED_KEY] and [REDACTED_KEY]"},
      {"key sk-abcdefghijklmnopqrstuvwx0123", "key [REDACTED_KEY]"},
      {"sk-proj-abcdefghijklmnopqrstuvwx0123 sk-ant-api03-abcdefghijklmnopqrstu", "[REDACTED_KEY] [REDACTED_KEY]"},
      {"stripe sk_live_4eC39HqLyjWDarjtT1zdp7dc", "stripe [REDACTED_KEY]"},
      {"AIzaSyA-0123456789abcdefghijklmnopqrstu", "[REDACTED_KEY]"},
      {"npm_abcdefghijklmnopqrstuvwxyz0123456789", "[REDACTED_KEY]"},
      {"hf_abcdefghijklmnopqrstuvwxyz0123456", "[REDACTED_KEY]"},
      {"AKIAIOSFODNN7EXAMPLE", "[REDACTED_AWS_KEY]"},
      {"ASIAIOSFODNN7EXAMPLE", "[REDACTED_AWS_KEY]"},
      // Named keys and tokens, however short a real one is.
      {"access_token=SECRETTOKEN123", "access_token=[REDACTED_KEY]"},
      {"https://x.example/cb?access_token=SECRETTOKEN123&state=1",
       "https://x.example/cb?access_token=[REDACTED_KEY]&state=1"},
      {"Reset link token=Zm9vYmFyYmF6 - Inbox", "Reset link token=[REDACTED_KEY] - Inbox"},
      {"csrf_token: 'abcdefgh1234'", "csrf_token=[REDACTED_KEY]'"},
      {"\"refresh_token\": \"r1.abcdefghij\"", "\"refresh_token=[REDACTED_KEY]\""},
      {"api_key = 0123456789abcdefghij", "api_key=[REDACTED_KEY]"},
      {"client_secret=abc-DEF_123.456~", "client_secret=[REDACTED_KEY]"},
      {"password: hunter22", "password=[REDACTED_PASSWORD]"},
      // Look-alikes stay.
      {"the token was spent", "the token was spent"},
      {"token=short", "token=short"},
      {"tokens: 12345", "tokens: 12345"},
      {"task-force meeting sk-1", "task-force meeting sk-1"},
      {"a bearer of bad news", "a bearer of bad news"},
      {"ghp_short", "ghp_short"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secrets::redact_credentials(c.text), c.redacted) << c.text;
  }
  // The stand-in texts are the caller's.
  EXPECT_EQ(secrets::redact_credentials("Bearer abcDEF123456789xyz", {.key = "<k>"}), "Bearer <k>");
}

TEST(Secrets, TokenLikeQueryValuesAreMaskedInAnyText) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"POST /ingest/content - source='browser', url='https://app.example/p?access_token=SECRETTOKEN123', len=4",
       "POST /ingest/content - source='browser', url='https://app.example/p?access_token=[REDACTED]', len=4"},
      {"https://a.example/x?page=2&TOKEN=abc&Code=xyz#frag",
       "https://a.example/x?page=2&TOKEN=[REDACTED]&Code=[REDACTED]#frag"},
      {"/cb?state=ok;sig=0a1b2c&key=k1 then", "/cb?state=ok;sig=[REDACTED]&key=[REDACTED] then"},
      {"s3?X-Amz-Signature=abcd&X-Amz-Credential=AKIA%2F", "s3?X-Amz-Signature=[REDACTED]&X-Amz-Credential=[REDACTED]"},
      {"empty ?token=&x=1", "empty ?token=&x=1"},
      // Not a query parameter, or not token-like.
      {"?tokens=3&page=1&keyboard=us", "?tokens=3&page=1&keyboard=us"},
      {"token=abc outside any query", "token=abc outside any query"},
      {"no parameters at all", "no parameters at all"},
      {"bytes \xff\xfe?token=\xff\x01 after", "bytes \xff\xfe?token=[REDACTED] after"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secrets::mask_url_tokens(c.text), c.masked) << c.text;
  }
}

TEST(Secrets, EveryLogLineIsMasked) {
  namespace log = support::log;
  auto out = std::make_shared<log::MemorySink>();
  auto err = std::make_shared<log::MemorySink>();
  log::ScopedSink out_scope{log::Stream::out, out};
  log::ScopedSink err_scope{log::Stream::err, err};
  // The service's own channel, and the main program's for a copy of its lines.
  constexpr log::Channel service_out{"[tessel-sidecar]", log::Stream::out};
  constexpr log::Channel copied_err{"[tessel-sidecar-err]", log::Stream::out};
  log::write(service_out, "url='https://h.example/?access_token=SECRETTOKEN123'");
  // The main program's copy of a line the service printed.
  log::write(copied_err, "[tessel-sidecar] url='https://h.example/?token=SECRETTOKEN123&a=b'");
  log::write_line(log::Stream::err, "https://h.example/?id_token=eyJx.eyJy.z");
  ASSERT_EQ(out->lines().size(), 2u);
  EXPECT_EQ(out->lines()[0], "[tessel-sidecar] url='https://h.example/?access_token=[REDACTED]'");
  EXPECT_EQ(out->lines()[1], "[tessel-sidecar-err] [tessel-sidecar] url='https://h.example/?token=[REDACTED]&a=b'");
  ASSERT_EQ(err->lines().size(), 1u);
  EXPECT_EQ(err->lines()[0], "https://h.example/?id_token=[REDACTED]");
}

}  // namespace
