// The always-blocked check and the Linux id tables.
#include <gtest/gtest.h>

#include <set>

#include "platform/app_identity.hpp"

namespace {

namespace ids = platform::app_ids;

TEST(AlwaysBlockedTest, FixedNamesPatternsSubstringsAndTheLinuxAddendum) {
  const std::pair<const char*, bool> cases[] = {
      {"com.1password.1password", true},
      {"com.apple.Terminal", true},
      {"Com.Apple.Terminal", true},  // letter case never matters
      {"com.apple.terminal", true},
      {"SnippingTool.exe", true},
      {"com.kestrin.desktop", true},             // the development host, and "*kestrin*"
      {"org.keepassxc.KeePassXC", true},         // "*keepass*"
      {"KeePassXC", true},                       // Linux addendum: the pattern is case-sensitive
      {"net.ScreenSaver.x", true},               // "*ScreenSaver*"
      {"xscreensaver", true},                    // Linux addendum
      {"some/path/with-bitwarden-in-it", true},  // "*" also crosses "/"
      {"my.DAVINCIRESOLVE.tool", true},          // lower-cased substring
      {"VISTREL", true},
      {"DaVinci", false},
      {"org.gnome.Terminal", true},
      {"org.gnome.Nautilus", true},
      {"gnome-control-center", true},
      {"XTerm", true},
      {"org.mozilla.firefox", false},
      {"google-chrome", false},
      {"libreoffice-writer", false},
      {"", false},
  };
  for (const auto& [id, blocked] : cases) EXPECT_EQ(ids::is_always_blocked(id), blocked) << '"' << id << '"';
}

TEST(AlwaysBlockedTest, LetterCaseIsIgnoredInEveryStage) {
  const std::pair<const char*, bool> cases[] = {
      {"Com.Apple.Terminal", true},     // exact name
      {"COM.BITWARDEN.DESKTOP", true},  // exact name and "*bitwarden*"
      {"Bitwarden", true},              // "*bitwarden*"
      {"net.screensaver.x", true},      // "*ScreenSaver*"
      {"ORG.GNOME.TERMINAL", true},     // Linux addendum
      {"xTeRm", true},
      {"My.DaVinciResolve.App", true},  // substring
      {"org.mozilla.firefox", false},
      {"Google-Chrome", false},
      {"", false},
  };
  for (const auto& [id, blocked] : cases) EXPECT_EQ(ids::is_always_blocked(id), blocked) << '"' << id << '"';
  // Capitals outside ASCII that lower-case to an ASCII letter, in every stage.
  for (auto id : {"\u212A"
                  "EEPASSXC",
                  "org.\u212A"
                  "eePassXC.app",
                  "com.\u212A"
                  "eepersecurity.keeper"})
    EXPECT_TRUE(ids::is_always_blocked(id)) << id;
  // Bytes that are not UTF-8 do not hide a listed word.
  EXPECT_TRUE(
      ids::is_always_blocked("\xff\xfe"
                             "Bitwarden"));
}

TEST(LinuxIdTablesTest, LookupsAndTablesAreConsistent) {
  EXPECT_TRUE(ids::is_linux_browser("google-chrome"));
  EXPECT_TRUE(ids::is_linux_browser("org.chromium.Chromium"));
  EXPECT_FALSE(ids::is_linux_browser("Google-Chrome"));  // compared exactly
  EXPECT_TRUE(ids::is_linux_accessibility_app("libreoffice-writer"));
  EXPECT_TRUE(ids::is_linux_web_runtime_app("com.slack.Slack"));
  EXPECT_FALSE(ids::is_linux_web_runtime_app("libreoffice-writer"));
  EXPECT_TRUE(ids::is_linux_always_blocked("org.gnome.seahorse.Application"));
  EXPECT_FALSE(ids::is_linux_always_blocked("com.apple.Terminal"));  // the addendum alone

  const auto* writer = ids::linux_direct_extraction("libreoffice-writer");
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->kind, ids::DocumentKind::word_processor);
  EXPECT_EQ(writer->process_name, "soffice.bin");
  EXPECT_EQ(ids::linux_direct_extraction("LibreOffice-Writer"), nullptr);

  // An empty entry would name every application without an id; a browser
  // that is also an accessibility app would be classified by table order;
  // an always-blocked browser or office program could never be captured.
  auto check = [](std::string_view name, auto table) {
    std::set<std::string_view> seen;
    for (auto id : table) {
      EXPECT_FALSE(id.empty()) << name;
      EXPECT_TRUE(seen.insert(id).second) << name << " lists " << id << " twice";
    }
  };
  check("browsers", ids::kLinuxBrowsers);
  check("accessibility", ids::kLinuxAccessibilityApps);
  check("web runtime", ids::kLinuxWebRuntimeApps);
  check("always blocked", ids::kLinuxAlwaysBlocked);
  for (auto id : ids::kLinuxBrowsers) {
    EXPECT_FALSE(ids::is_linux_accessibility_app(id)) << id;
    EXPECT_FALSE(ids::is_always_blocked(id)) << id;
  }
  for (auto id : ids::kLinuxAccessibilityApps) EXPECT_FALSE(ids::is_always_blocked(id)) << id;
  for (const auto& app : ids::kLinuxDirectExtraction) EXPECT_TRUE(ids::is_linux_accessibility_app(app.id)) << app.id;
}

}  // namespace
