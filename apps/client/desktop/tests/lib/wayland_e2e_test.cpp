// The real program on headless Wayland compositors (sway, mutter) as a
// native Wayland client, without DISPLAY, driven through WebKitWebDriver: it
// shows its window; the shortcut facility says this desktop leaves the key to
// its own settings; `kestrin --chat` from a second start opens the chat in
// the running program; the permission probe tells this session's ways in a
// user's words; the widget is shown (on sway an overlay at its stored
// corner, on mutter where the desktop puts it) and expands while the pointer,
// moved the compositor's own way, is on it.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>

#include "platform/testing/desktop_session.hpp"
#include "shell/webdriver_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kestrin::testing;
namespace fs = std::filesystem;
using platform::testing::Compositor;

class WaylandProgram : public WebDriverSession, public ::testing::WithParamInterface<Compositor> {
 protected:
  void start_display() override {
    auto desktop = platform::testing::WaylandDesktop::start(GetParam(), "1600x1000");
    if (!desktop) GTEST_SKIP() << "no headless compositor here: " << desktop.error();
    desktop_ = std::move(*desktop);
    if (GetParam() == Compositor::mutter) {
      // GNOME places the program's windows itself: centred, as this desktop
      // is set to, so the test knows where the widget is.
      platform::ChildOptions set;
      set.program = "/usr/bin/gsettings";
      set.args = {"set", "org.gnome.mutter", "center-new-windows", "true"};
      set.env = desktop_->env();
      auto run = platform::run_child(set, platform::RunOptions{.time_limit = 60s});
      ASSERT_TRUE(run.has_value() && run->status.success()) << (run ? run->err : run.error().message());
    }
    home_ = std::make_unique<platform::testing::TestHome>();
    // The widget's corner, before the program starts.
    const fs::path data = home_->data() / "com.kestrin.desktop";
    fs::create_directories(data);
    std::ofstream(data / "preferences.json") << R"({"widgetPosition": "top-right"})";
  }
  platform::testing::Env display_env() const override {
    platform::testing::Env out;
    for (const auto& [name, value] : desktop_->env())
      if (name == "WAYLAND_DISPLAY" || name == "XDG_SESSION_TYPE" || name == "DBUS_SESSION_BUS_ADDRESS" ||
          name == "AT_SPI_BUS_ADDRESS" || name == "SWAYSOCK")
        out.emplace_back(name, value);
    out.emplace_back("GDK_BACKEND", "wayland");
    // As the desktop's own session names itself.
    out.emplace_back("XDG_CURRENT_DESKTOP", GetParam() == Compositor::sway ? "sway" : "GNOME");
    return out;
  }
  std::vector<std::string> display_unset_env() const override { return platform::testing::WaylandDesktop::unset_env(); }
  void TearDown() override {
    WebDriverSession::TearDown();
    window_.reset();
    desktop_.reset();
  }

  // A second start of the program with these arguments, in the same session;
  // its exit status.
  int second_start(const std::vector<std::string>& args) {
    platform::ChildOptions second;
    second.program = executable();
    second.args = args;
    second.env = env();
    second.unset_env = kOutsideSession;
    for (auto& name : display_unset_env()) second.unset_env.push_back(name);
    platform::RunOptions bounded;
    bounded.time_limit = 60s;
    auto run = platform::run_child(second, bounded);
    EXPECT_TRUE(run.has_value());
    if (!run) return -1;
    EXPECT_FALSE(run->timed_out) << run->err;
    return run->status.code.value_or(-1);
  }

  // The page records every payload of these events in window.__heard[event].
  void listen_to(const std::vector<std::string>& events) {
    for (const auto& event : events) {
      ASSERT_EQ(text(async_script(fmt::format(R"(
        const k = window.__KESTRIN_INTERNALS__;
        window.__heard = window.__heard || {{}};
        window.__heard[{0}] = [];
        const callback = k.transformCallback(m => window.__heard[{0}].push(m.payload));
        k.invoke('plugin:event|listen', {{event: {0}, target: {{kind: 'Any'}}, handler: callback}})
          .then(() => done('listening'), e => done(String(e)));)",
                                              support::json::to_string(support::json::Value(event))))),
                R"("listening")");
    }
  }
  std::string hovers() { return text(script(R"(return window.__heard["widget-hover"];)")); }

  void move_pointer(int x, int y) {
    auto moved = desktop_->move_pointer(x, y);
    ASSERT_TRUE(moved.has_value()) << moved.error();
  }

  std::unique_ptr<platform::testing::WaylandDesktop> desktop_;
  std::unique_ptr<platform::Child> window_;
};

TEST_P(WaylandProgram, ShowsItsWindowAndTakesTheChatFromASecondStart) {
  // The page is drawn in a mapped window of the compositor's.
  EXPECT_EQ(wait_for("return document.visibilityState;", R"("visible")"), R"("visible")");

  // No portal on this bus offers global shortcuts: the key is the desktop's
  // to bind, to the program's --chat command line (which the shortcut's
  // settings show).
  const std::string session = invoke("plugin:global-shortcut|session");
  EXPECT_NE(session.find(R"("path":"desktop")"), std::string::npos) << session;
  EXPECT_NE(session.find(" --chat\""), std::string::npos) << session;

  // The permission probe says what this session allows, in words: the
  // desktop, its pictures as the capture backend found them, and the
  // shortcut left to the desktop's keyboard settings.
  const auto probe = support::json::parse(invoke("check_os_permissions"));
  ASSERT_TRUE(probe.has_value());
  const auto* answer = probe->find("resolved");
  ASSERT_NE(answer, nullptr) << invoke("check_os_permissions");
  const auto said = [&](const char* what) {
    const auto* words = answer->find("session") ? answer->find("session")->find(what) : nullptr;
    return words != nullptr && words->if_string() ? *words->if_string() : std::string();
  };
  const bool pictures = answer->find("screenRecording") && answer->find("screenRecording")->if_bool() &&
                        *answer->find("screenRecording")->if_bool();
  if (GetParam() == Compositor::sway) {
    EXPECT_NE(said("session").find("wlroots"), std::string::npos) << said("session");
    // sway offers screencopy.
    EXPECT_TRUE(pictures);
    EXPECT_NE(said("pictures").find("compositor's screen copy"), std::string::npos) << said("pictures");
    EXPECT_NE(said("shortcut").find("desktop's keyboard settings"), std::string::npos) << said("shortcut");
  } else {
    EXPECT_NE(said("session").find("GNOME"), std::string::npos) << said("session");
    EXPECT_NE(said("pictures").find(pictures ? "shared your screen" : "no application take window pictures"),
              std::string::npos)
        << said("pictures");
    EXPECT_NE(said("shortcut").find("Custom Shortcuts"), std::string::npos) << said("shortcut");
  }
  EXPECT_NE(said("accessibility").find("reads the text"), std::string::npos) << said("accessibility");

  // `kestrin --chat` from a second start runs the chat shortcut's action in
  // the running program, which shows the chat canvas.
  listen_to({"navigate"});
  if (HasFatalFailure()) return;
  if (GetParam() == Compositor::sway) {
    // sway minimizes nothing, so the toggle would only ever send the chat
    // away: another window is put in front first, as the user's work is.
    auto window = desktop_->launch("/usr/bin/python3", {PLATFORM_TESTING_GTK_WINDOW, "--title", "Other work"});
    ASSERT_TRUE(window.has_value()) << window.error();
    window_ = std::move(*window);
    auto focused = desktop_->focus("Other work");
    ASSERT_TRUE(focused.has_value()) << focused.error();
    EXPECT_EQ(second_start({"--chat"}), 0);
  } else {
    // In front, the first start sends the chat away (minimized) and the
    // second brings it back; behind, the first brings it.
    EXPECT_EQ(second_start({"--chat"}), 0);
    if (wait_for(R"(return window.__heard["navigate"];)", R"(["/"])", 15s) != R"(["/"])") {
      EXPECT_EQ(second_start({"--chat"}), 0);
    }
  }
  EXPECT_EQ(wait_for(R"(return window.__heard["navigate"];)", R"(["/"])"), R"(["/"])");
}

TEST_P(WaylandProgram, TheWidgetIsShownAtItsPlaceAndExpandsWhileThePointerIsOnIt) {
  // The widget's top-left corner on the 1600 by 1000 output: on sway an
  // overlay at the stored corner (top right: 300 from the right edge, 20
  // from the top); on mutter a window the desktop centres (near the middle:
  // the box's middle is hit whatever the desktop adds). It is 280 by 40;
  // docked right and collapsed, its active box is its last 40 points.
  const bool sway = GetParam() == Compositor::sway;
  const int left = sway ? 1300 : 660;
  const int top = sway ? 20 : 480;
  const int box_x = left + 260, box_y = top + 20;
  listen_to({"widget-hover"});
  if (HasFatalFailure()) return;
  // Once the widget is shown, the pointer on its box expands it.
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (hovers() == "[]" && std::chrono::steady_clock::now() < deadline) {
    move_pointer(100, 900);
    move_pointer(box_x, box_y);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_NE(hovers(), "[]") << "the widget never reported the pointer on it";
  move_pointer(100, 900);
  ASSERT_EQ(wait_for(R"(const h = window.__heard["widget-hover"]; return h[h.length - 1];)", "false"), "false");
  script(R"(window.__heard["widget-hover"] = []; return 0;)");

  move_pointer(box_x, box_y);
  EXPECT_EQ(wait_for(R"(return window.__heard["widget-hover"];)", "[true]"), "[true]");
  // Expanded, the whole widget is the box: the pointer just inside a corner
  // keeps it open, just outside closes it. Were the overlay a point off its
  // place, one of the two would be on the other side of its edge, and the
  // reports would differ. (Where the desktop places the window, only the
  // desktop knows its exact place: there the pointer leaves and comes back.)
  struct Corner {
    int inside_x, inside_y, outside_x, outside_y;
    const char* edge;
  };
  const Corner corners[] = {{left + 1, top + 1, left - 2, top + 1, "left"},
                            {left + 278, top + 38, left + 278, top + 41, "bottom"},
                            {left + 1, top + 1, left + 1, top - 2, "top"},
                            {left + 278, top + 38, left + 281, top + 38, "right"}};
  std::string expected = "[true";
  if (!sway) {
    move_pointer(100, 900);
    expected += ",false";
    EXPECT_EQ(wait_for(R"(return window.__heard["widget-hover"];)", expected + "]"), expected + "]");
    move_pointer(box_x, box_y);
    expected += ",true";
    EXPECT_EQ(wait_for(R"(return window.__heard["widget-hover"];)", expected + "]"), expected + "]");
  }
  for (const auto& corner : sway ? std::span<const Corner>(corners) : std::span<const Corner>()) {
    SCOPED_TRACE(corner.edge);
    move_pointer(corner.inside_x, corner.inside_y);
    move_pointer(box_x, box_y);
    move_pointer(corner.outside_x, corner.outside_y);
    expected += ",false";
    EXPECT_EQ(wait_for(R"(return window.__heard["widget-hover"];)", expected + "]"), expected + "]");
    move_pointer(box_x, box_y);
    expected += ",true";
    EXPECT_EQ(wait_for(R"(return window.__heard["widget-hover"];)", expected + "]"), expected + "]");
  }
  move_pointer(100, 900);
  expected += ",false]";
  EXPECT_EQ(wait_for(R"(return window.__heard["widget-hover"];)", expected), expected);
}

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandProgram, ::testing::Values(Compositor::sway, Compositor::mutter),
                         [](const auto& p) { return p.param == Compositor::sway ? "sway" : "mutter"; });

// On GNOME, whose pictures come through the desktop portal's screen sharing,
// the permission check is the request: the first check that finds pictures
// not allowed puts the desktop's question, the checks that follow while the
// user decides (the walkthrough's, every two seconds) answer without waiting
// for it, and once the user shares the screen the check finds it allowed and
// the restore token is kept with the program's state, for the owner only.
class GnomeScreenShare : public WaylandProgram {
 protected:
  // The portal runs before the program starts, as in a GNOME session (else
  // the program's toolkit starts one of its own without the GNOME backend).
  void start_display() override {
    WaylandProgram::start_display();
    if (IsSkipped() || HasFatalFailure()) return;
    auto portal = desktop_->start_screencast_portal();
    ASSERT_TRUE(portal.has_value()) << portal.error();
  }
  struct Check {
    bool granted = false;
    std::string pictures;
    std::string raw;
  };
  Check check() {
    Check out;
    out.raw = invoke("check_os_permissions");
    const auto parsed = support::json::parse(out.raw);
    if (!parsed) return out;
    const auto* answer = parsed->find("resolved");
    if (answer == nullptr) return out;
    if (const auto* granted = answer->find("screenRecording"); granted && granted->if_bool())
      out.granted = *granted->if_bool();
    if (const auto* session = answer->find("session"))
      if (const auto* words = session->find("pictures"); words && words->if_string())
        out.pictures = *words->if_string();
    return out;
  }
  // Waits until no writer holds the lock beside `token`; false when one
  // still does after a long while.
  static bool token_written(const fs::path& token) {
    const std::string lock = token.string() + ".lock";
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto until = std::chrono::steady_clock::now() + 120s;
    bool unlocked = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    while (!unlocked && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      unlocked = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    }
    ::close(fd);
    return unlocked;
  }
};

TEST_P(GnomeScreenShare, ThePermissionCheckPutsTheDesktopsQuestionAndKeepsTheUsersShare) {
  EXPECT_EQ(wait_for("return document.visibilityState;", R"("visible")"), R"("visible")");
  const fs::path token_file = home_->state() / "kestrin" / "screencast-restore-token";

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto asking = check();
    EXPECT_FALSE(asking.granted) << asking.raw;
    EXPECT_NE(asking.pictures.find("The desktop asks you to share your screen"), std::string::npos) << asking.raw;
  }
  EXPECT_FALSE(fs::exists(token_file));

  const auto shared = desktop_->share_screen();
  ASSERT_TRUE(shared.has_value()) << shared.error();
  Check after;
  for (const auto until = std::chrono::steady_clock::now() + 300s;
       !after.granted && std::chrono::steady_clock::now() < until;) {
    after = check();
    if (!after.granted) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(after.granted) << after.raw;
  EXPECT_NE(after.pictures.find("shared your screen"), std::string::npos) << after.raw;
  // The check finds the share allowed from the moment the program holds the
  // token's lock to write the token (on a busy disk its flush takes a
  // while); once the lock may be shared the token is on disk.
  EXPECT_TRUE(token_written(token_file)) << "the token's lock was held all along";
  std::error_code ec;
  const auto size = fs::file_size(token_file, ec);
  EXPECT_FALSE(ec) << token_file << ": " << ec.message();
  EXPECT_GT(size, 1u) << token_file;
  const auto status = fs::status(token_file, ec);
  EXPECT_FALSE(ec) << token_file << ": " << ec.message();
  EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

INSTANTIATE_TEST_SUITE_P(Mutter, GnomeScreenShare, ::testing::Values(Compositor::mutter),
                         [](const auto&) { return std::string("mutter"); });

}  // namespace
