#pragma once
// The real program on a virtual display of its own, driven through
// WebKitWebDriver: a private home, Xvfb, the driver, and a session whose
// browser is `kestrin --automation`. Scripts run in the main window's page;
// screenshots of the page and of the whole screen go to the test output.
// The output of the driver and of the program it started (the page's console
// messages among it) is kept line by line.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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

// Last: Xlib defines macros (None, Status, Bool) other headers would trip on.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace kestrin::testing {

inline constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
// What would tie the programs to a desktop session outside the test's own.
inline const std::vector<std::string> kOutsideSession = {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                                                         "WAYLAND_DISPLAY"};

struct Reply {
  unsigned status = 0;
  support::json::Value body;
};

inline std::optional<Reply> request(unsigned short port, boost::beast::http::verb verb, const std::string& target,
                                    const std::string& body = "") {
  namespace http = boost::beast::http;
  using tcp = boost::asio::ip::tcp;
  try {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    Reply reply{res.result_int(), support::json::Value()};
    if (!res.body().empty()) {
      auto parsed = support::json::parse(res.body());
      if (parsed) reply.body = std::move(*parsed);
    }
    return reply;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

inline unsigned short free_port() {
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

inline const support::json::Value* value_of(const Reply& r) { return r.body.find("value"); }

inline std::string text(const std::optional<support::json::Value>& v) {
  return v ? support::json::to_string(*v) : "<none>";
}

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

  void SetUp() override {
    if (!std::filesystem::exists(kDriver))
      GTEST_SKIP() << "WebKitWebDriver is missing; scripts/setup installs it (webkit2gtk-driver)";
    // A display and a home of the test's own. No session bus: the program
    // and the driver have nothing to ask of one here, and without one the
    // toolkit starts no accessibility bus on a busy machine.
    home_ = std::make_unique<platform::testing::TestHome>();
    auto xvfb = platform::testing::Xvfb::start(home_->env(), "1600x1000x24");
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    xvfb_ = std::move(*xvfb);
    start_session();
  }

  // Starts the driver and a session with a fresh program; the main window's
  // document is loaded, with the bridge in place, when it returns.
  void start_session() {
    namespace http = boost::beast::http;
    namespace json = support::json;
    using namespace std::chrono_literals;
    port_ = free_port();
    platform::ChildOptions driver;
    driver.program = kDriver;
    driver.args = {"--port=" + std::to_string(port_)};
    driver.env = env();
    driver.unset_env = kOutsideSession;
    platform::LineHandlers lines;
    lines.out = [this](std::string_view line) { keep_line(line); };
    lines.err = lines.out;
    auto started = platform::Child::start(driver, std::move(lines));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    driver_ = std::move(*started);
    bool up = false;
    for (auto waited = 0ms; waited < 20s && !up; waited += 100ms) {
      up = request(port_, http::verb::get, "/status").has_value();
      if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << "WebKitWebDriver did not answer";

    json::Object options{{"binary", json::Value(KESTRIN_EXECUTABLE)},
                         {"args", json::Value(json::Array{json::Value("--automation")})}};
    json::Object caps{
        {"capabilities",
         json::Value(json::Object{
             {"alwaysMatch", json::Value(json::Object{{"webkitgtk:browserOptions", json::Value(options)}})}})}};
    auto session = request(port_, http::verb::post, "/session", json::to_string(json::Value(caps)));
    ASSERT_TRUE(session.has_value());
    ASSERT_EQ(session->status, 200u) << json::to_string(session->body);
    const json::Value* id = value_of(*session) ? value_of(*session)->find("sessionId") : nullptr;
    ASSERT_TRUE(id != nullptr && id->is_string());
    session_ = "/session/" + *id->if_string();

    std::string state;
    for (auto waited = 0ms; waited < 30s; waited += 100ms) {
      auto r = script("return [document.readyState, location.href, typeof window.__KESTRIN_INTERNALS__].join(' ');");
      state = r && r->is_string() ? *r->if_string() : "";
      if (state == "complete kestrin-app://localhost/index.html object") break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(state, "complete kestrin-app://localhost/index.html object");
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
    namespace json = support::json;
    json::Object body{{"script", json::Value(source)}, {"args", json::Value(json::Array{})}};
    auto r = request(port_, boost::beast::http::verb::post, session_ + "/execute/" + kind,
                     json::to_string(json::Value(body)));
    if (!r || r->status != 200 || value_of(*r) == nullptr) {
      ADD_FAILURE() << "script failed: " << (r ? json::to_string(r->body) : std::string("no answer"));
      return std::nullopt;
    }
    return *value_of(*r);
  }
  std::optional<support::json::Value> script(const std::string& source) { return execute("sync", source); }
  // The last argument of an async script is its "done" callback.
  std::optional<support::json::Value> async_script(const std::string& source) {
    return execute("async", "const done = arguments[arguments.length - 1];\n" + source);
  }

  // The value of a script, once it is `expected` (as JSON text) or the time
  // is over; the last value seen.
  std::string wait_for(const std::string& source, const std::string& expected,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    using namespace std::chrono_literals;
    std::string seen;
    for (auto waited = 0ms; waited < limit; waited += 100ms) {
      seen = text(script(source));
      if (seen == expected) break;
      std::this_thread::sleep_for(100ms);
    }
    return seen;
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
    env.emplace_back("DISPLAY", xvfb_->display());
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
  void keep_line(std::string_view line) {
    std::lock_guard lock(lines_mutex_);
    lines_.emplace_back(line);
  }

  mutable std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kestrin::testing
