// The permission probe on a desktop of its own, and without one.

#include "kestrin/permissions/commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/testing/desktop_session.hpp"
#include "support/json.hpp"

namespace kestrin {
namespace {

// Sets variables for one test and restores them after it.
class ScopedEnv {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Permissions, GrantedOnADesktopWithItsAccessibilityBus) {
  auto desktop = platform::testing::DesktopSession::start();
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  ScopedEnv env;
  for (const auto& [name, value] : (*desktop)->env()) env.set(name.c_str(), value);
  env.set(platform::ax::kDesktopFixtureVariable, std::nullopt);
  const PermissionReport report = check_os_permissions();
  EXPECT_TRUE(report.accessibility);
  EXPECT_TRUE(report.screen_recording);
  EXPECT_EQ(support::json::to_text(report), R"({"accessibility":true,"screenRecording":true})");
}

TEST(Permissions, EachIsRefusedOnItsOwn) {
  const std::string fixture = ::testing::TempDir() + "/permissions-untrusted-" + std::to_string(::getpid()) + ".json";
  std::ofstream(fixture) << R"({"trusted": false, "applications": []})";
  {
    // No display, and a desktop that does not trust this process.
    ScopedEnv env;
    env.set("DISPLAY", std::nullopt);
    env.set(platform::ax::kDesktopFixtureVariable, fixture);
    EXPECT_EQ(support::json::to_text(check_os_permissions()), R"({"accessibility":false,"screenRecording":false})");
  }
  std::ofstream(fixture) << R"({"trusted": true, "applications": []})";
  {
    ScopedEnv env;
    env.set("DISPLAY", std::nullopt);
    env.set(platform::ax::kDesktopFixtureVariable, fixture);
    EXPECT_EQ(support::json::to_text(check_os_permissions()), R"({"accessibility":true,"screenRecording":false})");
  }
  std::remove(fixture.c_str());
}

// What the user reads about each kind of session: which desktop, how pictures
// are taken (as the capture backend takes them; a refused probe takes none,
// whatever the way), whether text can be read, and where the chat shortcut
// is bound.
TEST(Permissions, EachSessionIsToldInItsOwnWords) {
  using platform::HotkeyPath;
  using platform::SessionKind;
  using Source = platform::WindowServer::PictureSource;
  const struct {
    const char* name;
    SessionFacts facts;
    std::vector<std::string> session, pictures, accessibility, shortcut;  // fragments each sentence holds
  } cases[] = {
      {"X11",
       {SessionKind::x11, "XFCE", {true, true}, Source::display_server, HotkeyPath::display_grab},
       {"X11"},
       {"from the X server", "nothing to allow"},
       {"reads the text"},
       {"works everywhere", "X server"}},
      {"X11 refusing pictures",
       {SessionKind::x11, "", {false, false}, Source::none, HotkeyPath::display_grab},
       {"X11"},
       {"cannot be taken", "accessibility only"},
       {"Turn on", "assistive technologies"},
       {"X server"}},
      {"GNOME on Wayland",
       {SessionKind::wayland, "ubuntu:GNOME", {true, true}, Source::portal, HotkeyPath::desktop_settings},
       {"GNOME", "Wayland"},
       {"asks you once to share your screen"},
       {"reads the text"},
       {"Settings, Keyboard, Custom Shortcuts", "can add it for you"}},
      {"GNOME on Wayland with the portal's shortcuts",
       {SessionKind::wayland, "GNOME", {true, true}, Source::portal, HotkeyPath::portal},
       {"GNOME"},
       {"share your screen"},
       {"reads the text"},
       {"asking you to confirm"}},
      {"sway",
       {SessionKind::wayland, "sway", {true, true}, Source::screencopy, HotkeyPath::desktop_settings},
       {"wlroots", "Sway"},
       {"compositor's screen copy", "nothing to allow"},
       {"reads the text"},
       {"desktop's keyboard settings"}},
      {"sway without accessibility or pictures",
       {SessionKind::wayland, "sway", {false, false}, Source::screencopy, HotkeyPath::desktop_settings},
       {"wlroots"},
       {"no application take window pictures", "accessibility only"},
       {"Turn on"},
       {"desktop's keyboard settings"}},
      {"KDE Plasma",
       {SessionKind::wayland, "KDE", {true, true}, Source::portal, HotkeyPath::portal},
       {"KDE Plasma", "Wayland"},
       {"share your screen"},
       {"reads the text"},
       {"asking you to confirm"}},
      {"an unknown Wayland desktop",
       {SessionKind::wayland, "", {true, false}, Source::none, HotkeyPath::desktop_settings},
       {"A Wayland desktop session."},
       {"no application take window pictures"},
       {"reads the text"},
       {"desktop's keyboard settings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionWords words = describe_session(c.facts);
    const std::pair<const std::string*, const std::vector<std::string>*> checks[] = {
        {&words.session, &c.session},
        {&words.pictures, &c.pictures},
        {&words.accessibility, &c.accessibility},
        {&words.shortcut, &c.shortcut}};
    for (const auto& [sentence, fragments] : checks)
      for (const auto& fragment : *fragments) EXPECT_NE(sentence->find(fragment), std::string::npos) << *sentence;
    // A user reads sentences: no internal names, each ends as one does.
    for (const auto* sentence : {&words.session, &words.pictures, &words.accessibility, &words.shortcut}) {
      EXPECT_EQ(sentence->back(), '.') << *sentence;
      for (const char* internal : {"screencopy", "portal", "XDG", "wayland_", "display_grab", "desktop_settings"})
        EXPECT_EQ(sentence->find(internal), std::string::npos) << *sentence;
    }
  }
}

}  // namespace
}  // namespace kestrin
