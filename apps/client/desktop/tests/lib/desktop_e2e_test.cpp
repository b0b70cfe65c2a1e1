// The desktop around the chat in the real program, on a virtual display
// driven through WebKitWebDriver and XTest: the installed applications are
// discovered at start under the ids their windows get, the widget sits at
// the stored corner and reports the pointer entering and leaving its box
// (nothing while it is dragged; the box follows the window wherever it is
// moved), the chat shortcut is registered at start
// and brings back the main window that closing only hid (so does a second
// start with `--chat`), and the updater of
// this build refuses to install without its key.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/window_server.hpp"
#include "shell/webdriver_session.hpp"
#include "support/json.hpp"

// Xlib last: its macros trip other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using namespace kestrin::testing;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class DesktopIntegration : public WebDriverSession {
 protected:
  platform::testing::Env extra_env() const override {
    // Written before the program starts: an installed application and the
    // widget's corner.
    fs::create_directories(home_->data() / "applications");
    std::ofstream(home_->data() / "applications/org.example.Viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Viewer\nStartupWMClass=ViewerMain\n";
    const fs::path data = home_->data() / "com.kestrin.desktop";
    fs::create_directories(data);
    std::ofstream(data / "preferences.json") << R"({"widgetPosition": "top-right"})";
    return {};
  }

  bool printed(std::string_view text) const {
    for (const auto& line : output())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // The program's top-level windows on the display, with the widget told apart by its size.
  std::vector<platform::WindowRecord> windows() {
    auto server = platform::open_x11_window_server(xvfb_->display());
    if (!server) return {};
    auto list = (*server)->windows();
    return list ? *list : std::vector<platform::WindowRecord>{};
  }
  // Pop-ups (the tooltips of the widget's buttons, where the pointer rests)
  // are neither.
  std::optional<platform::WindowRecord> widget() {
    for (const auto& w : windows())
      if (w.layer != platform::kLayerPopup && w.bounds.width == 280 && w.bounds.height == 40) return w;
    return std::nullopt;
  }
  std::optional<platform::WindowRecord> main_window() {
    for (const auto& w : windows())
      if (w.layer != platform::kLayerPopup && (w.bounds.width != 280 || w.bounds.height != 40)) return w;
    return std::nullopt;
  }

  std::string listing() {
    std::string out;
    for (const auto& w : windows())
      out += fmt::format("'{}' {}x{} at {},{} layer {} on screen {}\n", w.title, w.bounds.width, w.bounds.height,
                         w.bounds.x, w.bounds.y, w.layer, w.on_screen);
    return out;
  }

  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }

  std::string hovers() { return text(script("return window.__hover;")); }

  // The page records every "widget-hover" in window.__hover.
  void listen_to_hover() {
    ASSERT_EQ(text(async_script(R"(
      const k = window.__KESTRIN_INTERNALS__;
      window.__hover = [];
      const callback = k.transformCallback(m => window.__hover.push(m.payload));
      k.invoke('plugin:event|listen', {event: 'widget-hover', target: {kind: 'Any'}, handler: callback})
        .then(() => done('listening'), e => done(String(e)));)")),
              R"("listening")");
  }

  void SetUp() override {
    WebDriverSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    display_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    WebDriverSession::TearDown();
  }

  ::Display* display_ = nullptr;
};

TEST_F(DesktopIntegration, WidgetShortcutDiscoveryAndUpdaterInTheRealProgram) {
  // Start-up: discovery, the shortcut.
  // The machine's own applications are found too; their number is the machine's.
  ASSERT_TRUE(eventually([&] { return printed("[apps-discovery] Discovered "); }));
  ASSERT_TRUE(printed("[hotkey] Registered global shortcut: Super+Shift+K"));
  const std::string apps = invoke("apps_list");
  EXPECT_NE(apps.find(R"("bundleId":"org.example.Viewer")"), std::string::npos) << apps;

  // The widget at the stored corner of the 1600 by 1000 display.
  ASSERT_TRUE(eventually([&] { return widget().has_value(); })) << listing();
  const auto placed = *widget();
  EXPECT_EQ(placed.bounds.x, 1300);
  EXPECT_EQ(placed.bounds.y, 20);

  listen_to_hover();
  if (HasFatalFailure()) return;

  // Docked right and collapsed: the active box is x 1540..1580, y 20..60.
  move_pointer(1500, 30);
  move_pointer(1550, 30);
  EXPECT_EQ(wait_for("return window.__hover;", "[true]"), "[true]");
  // Expanded, the whole bar is the box; leaving it reports once.
  move_pointer(1320, 30);
  move_pointer(1320, 90);
  move_pointer(1330, 95);
  EXPECT_EQ(wait_for("return window.__hover;", "[true,false]"), "[true,false]");

  // While it is dragged nothing is reported, wherever the pointer goes.
  EXPECT_EQ(invoke("widget_set_dragging", R"({"dragging": true})"), R"({"resolved":null})");
  for (int i = 0; i < 5; ++i) {
    move_pointer(1550, 30);
    move_pointer(1550, 90);
  }
  move_pointer(1550, 30);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hovers(), "[true,false]");
  EXPECT_EQ(invoke("widget_set_dragging", R"({"dragging": false})"), R"({"resolved":null})");
  move_pointer(1551, 31);
  move_pointer(1552, 32);
  EXPECT_EQ(wait_for("return window.__hover;", "[true,false,true]"), "[true,false,true]");

  // Closing the main window hides it; the program runs on. The pointer has
  // rested on the widget's buttons long enough for their tooltip to come up:
  // a pop-up of the program's beside its two windows.
  std::this_thread::sleep_for(1s);
  auto main = main_window();
  ASSERT_TRUE(main.has_value()) << listing();
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = static_cast<::Window>(main->id);
  close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, static_cast<::Window>(main->id), False, NoEventMask, &close);
  XSync(display_, False);
  const auto main_on_screen = [&] {
    for (const auto& w : windows())
      if (w.id == main->id) return w.on_screen;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return !main_on_screen(); }));
  EXPECT_EQ(invoke("get_update_state"), R"({"resolved":"Idle"})");

  // The chat shortcut (the default, Super+Shift+K) brings it back.
  const KeyCode super = XKeysymToKeycode(display_, XK_Super_L);
  const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
  const KeyCode k = XKeysymToKeycode(display_, XK_k);
  XTestFakeKeyEvent(display_, super, True, CurrentTime);
  XTestFakeKeyEvent(display_, shift, True, CurrentTime);
  XTestFakeKeyEvent(display_, k, True, CurrentTime);
  XTestFakeKeyEvent(display_, k, False, CurrentTime);
  XTestFakeKeyEvent(display_, shift, False, CurrentTime);
  XTestFakeKeyEvent(display_, super, False, CurrentTime);
  XSync(display_, False);
  EXPECT_TRUE(eventually([&] { return main_on_screen(); })) << listing();

  // Hidden again, `kestrin --chat` from a second start brings it back the
  // same way: the launch is handed to the running program and ends.
  XSendEvent(display_, static_cast<::Window>(main->id), False, NoEventMask, &close);
  XSync(display_, False);
  ASSERT_TRUE(eventually([&] { return !main_on_screen(); })) << listing();
  platform::ChildOptions second;
  second.program = executable();
  second.args = {"--chat"};
  second.env = env();
  second.unset_env = kOutsideSession;
  platform::RunOptions bounded;
  bounded.time_limit = 60s;
  auto launched = platform::run_child(second, bounded);
  ASSERT_TRUE(launched.has_value()) << launched.error().message();
  EXPECT_EQ(launched->status.code, 0) << launched->err;
  EXPECT_TRUE(eventually([&] { return main_on_screen(); })) << listing();

  // The test build has no update address: nothing is checked or installed,
  // it says why, and the interface is told it cannot update itself.
  EXPECT_EQ(invoke("download_and_install_update"),
            R"({"rejected":"Update server error: this build has no update address"})");
  EXPECT_EQ(invoke("get_platform_info"),
            R"({"resolved":{"platform":"Linux","supports_auto_update":false,"updater_target":"linux-x86_64"}})");
  const std::string permissions = invoke("check_os_permissions");
  EXPECT_NE(permissions.find(R"("screenRecording":true)"), std::string::npos) << permissions;
  // In this session's words: pictures straight from the X server.
  EXPECT_NE(permissions.find("window pictures from the X server"), std::string::npos) << permissions;
}

TEST_F(DesktopIntegration, TheWidgetsBoxFollowsTheWindowWhereverTheDesktopMovesIt) {
  ASSERT_TRUE(eventually([&] { return widget().has_value(); })) << listing();
  const auto placed = *widget();
  ASSERT_EQ(placed.bounds.x, 1300);
  ASSERT_EQ(placed.bounds.y, 20);
  listen_to_hover();
  if (HasFatalFailure()) return;
  // The hover machinery is up (its window handler is installed before the
  // pointer is watched): the box at the stored corner answers.
  ASSERT_TRUE(eventually([&] {
    move_pointer(1550, 30);
    move_pointer(1551, 31);
    return hovers() == "[true]";
  })) << hovers();
  move_pointer(1550, 90);
  ASSERT_EQ(wait_for("return window.__hover;", "[true,false]"), "[true,false]");

  // Moved behind the program's back, as a window manager or another client
  // may: docked right and collapsed, the box is now x 440..480, y 600..640.
  XMoveWindow(display_, static_cast<::Window>(placed.id), 200, 600);
  XSync(display_, False);
  ASSERT_TRUE(eventually([&] {
    auto w = widget();
    return w && w->bounds.x == 200 && w->bounds.y == 600;
  })) << listing();
  // The program hears of the move on its own time: the pointer keeps moving
  // inside the new box until the page is told.
  EXPECT_TRUE(eventually([&] {
    move_pointer(450, 610);
    move_pointer(451, 611);
    return hovers() == "[true,false,true]";
  })) << hovers();
  // Leaving the expanded bar there, and back into the box. (The watch reads
  // where the pointer is when it hears of a motion, so each step is awaited.)
  move_pointer(450, 700);
  EXPECT_EQ(wait_for("return window.__hover;", "[true,false,true,false]"), "[true,false,true,false]");
  move_pointer(455, 615);
  EXPECT_EQ(wait_for("return window.__hover;", "[true,false,true,false,true]"), "[true,false,true,false,true]");
}

}  // namespace
