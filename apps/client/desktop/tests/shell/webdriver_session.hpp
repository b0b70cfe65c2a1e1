#pragma once
// The real program on a virtual display of its own, driven through
// WebKitWebDriver: a private home, Xvfb, the driver, and a session whose
// browser is `kestrin --automation`. Scripts run in the main window's page;
// screenshots of the page and of the whole screen go to the test output.
// The output of the driver and of the program it started (the page's console
// messages among it) is kept line by line.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/testing/desktop_session.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "webdriver_client.hpp"

// Last: Xlib defines macros (None, Status, Bool) other headers would trip on.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace kestrin::testing {

// The whole screen of an X display as a PNG file: the windows with the
// frames the toolkit draws, which a page screenshot leaves out.
inline bool save_screen(const std::string& display, const std::filesystem::path& out) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const ::Window root = DefaultRootWindow(d);
  XWindowAttributes attributes{};
  XGetWindowAttributes(d, root, &attributes);
  XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  bool saved = false;
  if (image != nullptr) {
    const int w = attributes.width, h = attributes.height;
    std::vector<guchar> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        guchar* px =
            &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3];
        px[0] = static_cast<guchar>((p & image->red_mask) >> 16);
        px[1] = static_cast<guchar>((p & image->green_mask) >> 8);
        px[2] = static_cast<guchar>(p & image->blue_mask);
      }
    XDestroyImage(image);
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, h, w * 3, nullptr, nullptr);
    saved = gdk_pixbuf_save(pixbuf, out.c_str(), "png", nullptr, nullptr) != FALSE;
    g_object_unref(pixbuf);
  }
  XCloseDisplay(d);
  return saved;
}

// Xvfb, WebKitWebDriver and a session whose browser is our program.
class WebDriverSession : public ::testing::Test {
 protected:
  // Variables added to the program's environment (the driver passes its own on).
  virtual platform::testing::Env extra_env() const { return {}; }
  // The program the session starts.
  virtual std::filesystem::path executable() const { return KESTRIN_EXECUTABLE; }
  // Runs once the private home exists, before the first session starts.
  virtual void prepare_home() {}
  // Whether the program starts as after its first run (walkthrough done).
  // The walkthrough overlays every page until it is finished, so tests of
  // anything else start with it done, as a returning user does.
  virtual bool first_run_done() const { return true; }

  void SetUp() override {
    if (!std::filesystem::exists(kDriver))
      GTEST_SKIP() << "WebKitWebDriver is missing; scripts/setup installs it (webkit2gtk-driver)";
    // A display and a home of the test's own. No session bus: the program
    // and the driver have nothing to ask of one here, and without one the
    // toolkit starts no accessibility bus on a busy machine.
    start_display();
    if (HasFatalFailure() || IsSkipped()) return;
    prepare_home();
    if (HasFatalFailure()) return;
    start_session();
  }

  // The home and the display the program shows on: Xvfb.
  virtual void start_display() {
    home_ = std::make_unique<platform::testing::TestHome>();
    auto xvfb = platform::testing::Xvfb::start(home_->env(), "1600x1000x24");
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    xvfb_ = std::move(*xvfb);
  }
  // What points the program at that display, and what must not reach it.
  virtual platform::testing::Env display_env() const { return {{"DISPLAY", xvfb_->display()}}; }
  virtual std::vector<std::string> display_unset_env() const { return {}; }

  // Starts the driver and a session with a fresh program; the main window's
  // document is loaded, with the bridge in place, when it returns.
  void start_session() {
    port_ = free_port();
    platform::ChildOptions driver;
    driver.program = kDriver;
    driver.args = {"--port=" + std::to_string(port_)};
    driver.env = env();
    driver.unset_env = kOutsideSession;
    for (auto& name : display_unset_env()) driver.unset_env.push_back(std::move(name));
    platform::LineHandlers lines;
    lines.out = [this](std::string_view line) { keep_line(line); };
    lines.err = lines.out;
    auto started = platform::Child::start(driver, std::move(lines));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    driver_ = std::move(*started);
    ASSERT_TRUE(wait_for_driver(port_)) << "WebKitWebDriver did not answer";
    auto session = open_session(port_, executable().string(), {"--automation"});
    ASSERT_TRUE(session.has_value()) << session.error();
    session_ = std::move(*session);
    if (first_run_done()) finish_first_run();
  }

  // The walkthrough's local flags and the program's setup setting, as its
  // end leaves them; a page that showed the walkthrough is loaded again.
  void finish_first_run() {
    const auto seeded =
        text(script("if (localStorage.getItem('kestrin:walkthrough_completed') === 'true') return false;"
                    "localStorage.setItem('kestrin:walkthrough_completed', 'true');"
                    "localStorage.setItem('kestrin:feature_hints_shown', 'true');"
                    "return true;"));
    const std::string marked = invoke("mark_setup_completed");
    ASSERT_EQ(marked.find("rejected"), std::string::npos) << marked;
    if (seeded != "true") return;
    // Reloading while the page still fetches a route's module would leave
    // that import failed in the console: the first route is drawn first.
    wait_for("return !!document.querySelector('h1');", "true");
    script("window.__kestrin_first_load = true; location.reload(); return 0;");
    ASSERT_EQ(wait_for("return window.__kestrin_first_load === undefined && document.readyState === 'complete' && "
                       "!!window.__KESTRIN_INTERNALS__;",
                       "true"),
              "true")
        << "the page did not load again";
  }

  // Ends the session, the driver and the program it started.
  void end_session() {
    if (!session_.empty()) request(port_, boost::beast::http::verb::delete_, session_);
    session_.clear();
    // The driver's group holds the program it started.
    driver_.reset();
  }

  void TearDown() override {
    end_session();
    if (HasFailure()) {
      std::lock_guard lock(lines_mutex_);
      std::cerr << "--- output of the driver and the program ---\n";
      for (const auto& line : lines_) std::cerr << line << "\n";
    }
    xvfb_.reset();
    home_.reset();
  }

  std::optional<support::json::Value> execute(const std::string& kind, const std::string& source) {
    auto value = run_script(port_, session_, kind, source);
    if (!value) {
      ADD_FAILURE() << "script failed: " << value.error();
      return std::nullopt;
    }
    return std::move(*value);
  }
  std::optional<support::json::Value> script(const std::string& source) { return execute("sync", source); }
  // The last argument of an async script is its "done" callback.
  std::optional<support::json::Value> async_script(const std::string& source) {
    return execute("async", "const done = arguments[arguments.length - 1];\n" + source);
  }

  // Calls a command through the page's bridge: {"resolved": v} or
  // {"rejected": e} as JSON text.
  std::string invoke(const std::string& command, const std::string& args_json = "{}") {
    return text(execute("async", invoke_source(command, args_json)));
  }

  // The value of a script, once it is `expected` (as JSON text) or the time
  // is over; the last value seen.
  std::string wait_for(const std::string& source, const std::string& expected,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_until(&WebDriverSession::script, source, expected, limit);
  }
  // The same for an async script (which ends by calling `done`).
  std::string wait_for_async(const std::string& source, const std::string& expected,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_until(&WebDriverSession::async_script, source, expected, limit);
  }

  // The main window's page as a PNG, kept in the test output under `name`.
  std::filesystem::path screenshot(const std::string& name) {
    auto shot = request(port_, boost::beast::http::verb::get, session_ + "/screenshot");
    EXPECT_TRUE(shot && shot->status == 200 && value_of(*shot) && value_of(*shot)->is_string());
    if (!shot || value_of(*shot) == nullptr || !value_of(*shot)->is_string()) return {};
    auto png = support::base64_decode(*value_of(*shot)->if_string());
    EXPECT_TRUE(png.has_value());
    if (!png) return {};
    EXPECT_GT(png->size(), 1000u);
    const std::filesystem::path out = std::filesystem::path(KESTRIN_E2E_OUTPUT_DIR) / name;
    std::filesystem::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    EXPECT_EQ(std::filesystem::file_size(out), png->size());
    return out;
  }

  platform::testing::Env env() const {
    auto env = home_->env();
    for (auto& variable : display_env()) env.push_back(std::move(variable));
    // The companions' sockets inside the private home, never the shared
    // fixed paths.
    env.emplace_back("TESSEL_SOCKET", (home_->root() / "tessel.sock").string());
    env.emplace_back("CONDURO_CHROME_SOCKET", (home_->root() / "chrome.sock").string());
    for (auto& extra : extra_env()) env.push_back(std::move(extra));
    return env;
  }

  // Every line the driver and the program wrote so far.
  std::vector<std::string> output() const {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  std::unique_ptr<platform::testing::TestHome> home_;
  std::unique_ptr<platform::testing::Xvfb> xvfb_;
  std::unique_ptr<platform::Child> driver_;
  unsigned short port_ = 0;
  std::string session_;

 private:
  using ScriptRunner = std::optional<support::json::Value> (WebDriverSession::*)(const std::string&);
  std::string wait_until(ScriptRunner run, const std::string& source, const std::string& expected,
                         std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = text((this->*run)(source));
      if (seen == expected) break;
      std::this_thread::sleep_for(100ms);
    }
    return seen;
  }

  void keep_line(std::string_view line) {
    std::lock_guard lock(lines_mutex_);
    lines_.emplace_back(line);
  }

  mutable std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kestrin::testing
