// The always-blocked applications as the three programs that act on them see
// them: the router refuses to capture them, the recognizer refuses to read
// them, and Settings marks them permanently blocked. All three must agree.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "conduro/config.hpp"
#include "conduro/privacy.hpp"
#include "glyphon/privacy_filter.hpp"
#include "kestrin/apps/app_record.hpp"

namespace {

TEST(AlwaysBlockedAgreement, RouterRecognizerAndSettingsAgree) {
  conduro::PrivacyConfig router_config;
  router_config.blocked_apps.clear();  // the user's own list plays no part here
  const conduro::PrivacyFilter router(router_config);
  const glyphon::PrivacyFilter recognizer;

  const std::pair<const char*, bool> cases[] = {
      // password managers and finance, once only the recognizer's
      {"com.apple.Passwords", true},
      {"com.keepersecurity.keeper", true},
      {"com.nordpass.macos.nordpass", true},
      {"com.dashlane.dashlanephonefinal", true},
      {"com.intuit.quicken", true},
      {"com.mint.internal", true},
      {"com.apple.security.pf", true},
      // consoles and terminals, once missing from Settings
      {"com.apple.Console", true},
      {"org.gnome.Console", true},
      {"kgx", true},
      {"WindowsTerminal.exe", true},
      {"org.gnome.Terminal", true},
      // the other stages of the check, in any case
      {"COM.APPLE.TERMINAL", true},
      {"org.keepassxc.KeePassXC", true},
      {"My.DaVinciResolve.App", true},
      {"\u212A"
       "eePassXC",
       true},
      {"seahorse", true},
      {"com.kestrin.desktop", true},
      // applications that are captured
      {"org.mozilla.firefox", false},
      {"google-chrome", false},
      {"libreoffice-writer", false},
      {"org.gnome.TextEditor", false},
      {"", false},
  };
  for (const auto& [id, blocked] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(router.is_blocked(id), blocked);
    EXPECT_EQ(recognizer.should_block_capture(std::string(id), std::nullopt), blocked);
    EXPECT_EQ(kestrin::permanently_blocked(id), blocked);
  }
}

}  // namespace
