// The settings inside the real program, signed in against the cloud
// stand-in on a virtual display: start at login writes and removes the
// desktop's autostart entry, a chosen widget corner moves the widget window,
// the widget page opens under the pointer, and the context limit chosen here
// is what the next prompt's context build asks for. Screenshots of the
// settings page and of the whole screen with the widget go to the test output.

#include <fmt/format.h>

#include <filesystem>
#include <functional>

#include "platform/window_server.hpp"
#include "standin_webview.hpp"

// Xlib last: its macros trip other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrin::testing::js_text;
using kestrin::testing::text;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class SettingsInTheRealProgram : public kestrin::testing::StandinWebView {
 protected:
  std::optional<platform::WindowRecord> widget() {
    auto server = platform::open_x11_window_server(xvfb_->display());
    if (!server) return std::nullopt;
    auto list = (*server)->windows();
    if (!list) return std::nullopt;
    for (const auto& w : *list)
      if (w.bounds.width == 280 && w.bounds.height == 40) return w;
    return std::nullopt;
  }
  // A section's entry in the page's navigation (the top bar has a "Context" switch too).
  static std::string section_button(const std::string& label) {
    return "//nav[@aria-label='Settings sections']//button[normalize-space()=" + xpath_literal(label) + "]";
  }
  std::string switch_state(const std::string& label) {
    return text(script("const s = document.querySelector('[role=switch][aria-label=' + JSON.stringify(" +
                       js_text(label) + ") + ']'); return s ? s.getAttribute('aria-checked') : null;"));
  }
  std::string section() {
    return text(script("const h = document.querySelector('main section h2'); return h ? h.textContent : null;"));
  }
  // Bright pixels (text, glyphs) inside a box of the screen.
  int bright_pixels(int x, int y, int width, int height) {
    ::Display* d = XOpenDisplay(xvfb_->display().c_str());
    if (d == nullptr) return -1;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    int bright = 0;
    if (image != nullptr) {
      for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i) {
          const unsigned long p = XGetPixel(image, i, j);
          const unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
          if (r + g + b > 3 * 140) ++bright;
        }
      XDestroyImage(image);
    }
    XCloseDisplay(d);
    return bright;
  }
  void move_pointer(int x, int y) {
    ::Display* d = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(d, nullptr);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
  }
};

TEST_F(SettingsInTheRealProgram, StartAtLoginWidgetCornerAndContextLimit) {
  ASSERT_EQ(heading_becomes("Sign in"), js_text("Sign in"));
  sign_in_with_email();
  ASSERT_EQ(heading_becomes("Canvas"), js_text("Canvas"));

  // The top bar's settings button opens the page at its default section.
  click(button("Settings"));
  ASSERT_EQ(heading_becomes("Settings"), js_text("Settings"));
  EXPECT_EQ(wait_for("const h = document.querySelector('main section h2'); return h && h.textContent;",
                     js_text("Appearance")),
            js_text("Appearance"));
  for (const char* expected : {"Manage your application preferences", "General", "Appearance", "Widget", "Context",
                               "Memories", "Notifications", "Privacy & Security", "Select your preferred color scheme"})
    EXPECT_NE(visible_text().find(expected), std::string::npos) << expected << " is not on the page:\n"
                                                                << visible_text();

  // Start at login: the program made the entry at start (absent counts as on);
  // the switch takes it away and brings it back.
  const fs::path entry = home_->config() / "autostart" / "kestrin.desktop";
  click(section_button("General"));
  ASSERT_EQ(wait_for("const s = document.querySelector('[role=switch][aria-label=\"Auto-start on system boot\"]');"
                     "return s && !s.disabled && s.getAttribute('aria-checked');",
                     js_text("true")),
            js_text("true"));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_NE(visible_text().find("Global shortcut to open the chat window"), std::string::npos);
  screenshot("settings-general.png");
  click("//button[@role='switch' and @aria-label='Auto-start on system boot']");
  EXPECT_TRUE(eventually([&] { return switch_state("Auto-start on system boot") == js_text("false"); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); })) << entry;
  EXPECT_EQ(invoke("preferences_get", R"({"key":"autoStart"})"), R"({"resolved":false})");
  click("//button[@role='switch' and @aria-label='Auto-start on system boot']");
  EXPECT_TRUE(eventually([&] { return switch_state("Auto-start on system boot") == js_text("true"); }));
  EXPECT_TRUE(eventually([&] { return fs::exists(entry); })) << entry;

  // The widget corner moves the widget window at once.
  ASSERT_TRUE(eventually([&] { return widget().has_value(); }));
  EXPECT_EQ(widget()->bounds.x, 20);
  click(section_button("Widget"));
  click(button("Top Right"));
  EXPECT_TRUE(eventually([&] {
    auto w = widget();
    return w && w->bounds.x == 1300 && w->bounds.y == 20;
  }));
  EXPECT_EQ(invoke("preferences_get", R"({"key":"widgetPosition"})"), R"({"resolved":"top-right"})");

  // The widget page opens under the pointer: its bar draws the status text and buttons.
  const auto placed = widget();
  ASSERT_TRUE(placed.has_value());
  const int x = placed->bounds.x, y = placed->bounds.y;
  move_pointer(x + 20, y + 20);
  EXPECT_TRUE(eventually([&] { return bright_pixels(x + 40, y, 240, 40) > 20; })) << "the widget did not open";
  kestrin::testing::save_screen(xvfb_->display(), fs::path(KESTRIN_E2E_OUTPUT_DIR) / "settings-widget-window.png");
  move_pointer(600, 500);

  // Context limit 4: the next prompt's context build asks for 4.
  click(section_button("Context"));
  ASSERT_EQ(
      wait_for("const h = document.querySelector('main section h2'); return h && h.textContent;", js_text("Context")),
      js_text("Context"))
      << visible_text();
  // The choices stay disabled until the preferences are read (slowly, on a
  // busy machine); a click before that does nothing.
  ASSERT_EQ(
      wait_for("const b = [...document.querySelectorAll('main button')].find((b) => b.textContent.trim() === '4');"
               " return !!b && !b.disabled;",
               "true"),
      "true")
      << visible_text();
  click("//button[normalize-space()='4']");
  EXPECT_TRUE(
      eventually([&] { return invoke("preferences_get", R"({"key":"contextMaxChunks"})") == R"({"resolved":4})"; }));
  screenshot("settings-context.png");

  // Privacy: what this session allows, in the probe's words.
  click(section_button("Privacy & Security"));
  EXPECT_TRUE(eventually([&] {
    const std::string shown = visible_text();
    return shown.find("What this desktop allows") != std::string::npos &&
           shown.find("An X11 desktop session.") != std::string::npos &&
           shown.find("Kestrin takes window pictures from the X server") != std::string::npos;
  })) << visible_text();
  click(button("Go back"));
  ASSERT_EQ(heading_becomes("Canvas"), js_text("Canvas"));
  type_into("//textarea[@aria-label='Prompt']", "What did I plan for Friday?");
  click(button("Send"));
  EXPECT_TRUE(logged("[DCM]   max_chunks: Some(4)"));
  EXPECT_EQ(lines_holding("[DCM]   max_chunks: Some(8)"), 0u);
}

}  // namespace
