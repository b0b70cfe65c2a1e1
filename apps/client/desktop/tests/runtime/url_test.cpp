// URL and version parsing used by the settings and the permission scopes.

#include <gtest/gtest.h>

#include "kestrin/runtime/url.hpp"

namespace kestrin {
namespace {

TEST(UrlParse, SplitsAbsoluteUrls) {
  auto u = parse_url("HTTPS://User:pw@API.Example.com:8443/v1/x?q=1#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "User:pw");
  EXPECT_EQ(u->host, "api.example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/v1/x");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "frag");

  auto bare = parse_url("http://localhost");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->path, "/");
  EXPECT_EQ(bare->effective_port(), 80);

  auto v6 = parse_url("https://[::1]:9/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->effective_port(), 9);

  auto mail = parse_url("mailto:someone@example.com");
  ASSERT_TRUE(mail.has_value());
  EXPECT_FALSE(mail->has_authority);
  EXPECT_EQ(mail->path, "someone@example.com");
}

// The path a permission check sees is the path a request goes to, so a
// scope on one folder cannot be left through "..".
TEST(UrlParse, PathIsTheOneRequested) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/allowed/../admin", "/admin"},
      {"https://api.example.com/a/./b/", "/a/b/"},
      {"https://api.example.com/a/b/../../../c", "/c"},
      {"https://api.example.com/a%2Fb", "/a%2Fb"},
  };
  for (const auto& [text, path] : cases) {
    auto u = parse_url(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->path, path) << text;
  }
}

TEST(UrlParse, RefusesWhatParsersDisagreeOn) {
  for (const char* bad : {"", "://x", "1http://x", "http:x", "https://", "http://host:99999/", "http://host:8a/",
                          "http://a b/", "http://a\tb/", "https://good.example\\@evil.example/",
                          "https://ev%69l.example/", "no-scheme", "https://[::1/"}) {
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
  }
}

TEST(SemverParse, AcceptsOnlyWellFormedVersions) {
  EXPECT_EQ(parse_semver("0.3.0"), (Version{0, 3, 0, "", ""}));
  EXPECT_EQ(parse_semver("1.2.3-rc.1+build.5"), (Version{1, 2, 3, "rc.1", "build.5"}));
  for (const char* bad : {"0.3", "0.3.0.1", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "a.b.c", "1..3", ""})
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
}

}  // namespace
}  // namespace kestrin
