// The real program on a virtual display, driven through WebKitWebDriver: the
// main window shows the embedded interface, calls and events cross the
// bridge, navigation away is refused, a second launch hands its links to the
// running program, and a screenshot of the window is kept with the test
// output.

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

namespace {

using namespace std::chrono_literals;
namespace json = support::json;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
// What would tie the programs to a desktop session outside the test's own.
const std::vector<std::string> kOutsideSession = {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY"};

struct Reply {
  unsigned status = 0;
  json::Value body;
};

std::optional<Reply> request(unsigned short port, http::verb verb, const std::string& target,
                             const std::string& body = "") {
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
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    Reply reply{res.result_int(), json::Value()};
    if (!res.body().empty()) {
      auto parsed = json::parse(res.body());
      if (parsed) reply.body = std::move(*parsed);
    }
    return reply;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

unsigned short free_port() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

const json::Value* value_of(const Reply& r) { return r.body.find("value"); }

// The whole screen of an X display as a PNG file: the windows with the
// frames the toolkit draws, which a page screenshot leaves out.
bool save_screen(const std::string& display, const std::filesystem::path& out) {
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
        guchar* px = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3];
        px[0] = static_cast<guchar>((p & image->red_mask) >> 16);
        px[1] = static_cast<guchar>((p & image->green_mask) >> 8);
        px[2] = static_cast<guchar>(p & image->blue_mask);
      }
    XDestroyImage(image);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, h, w * 3, nullptr, nullptr);
    saved = gdk_pixbuf_save(pixbuf, out.c_str(), "png", nullptr, nullptr) != FALSE;
    g_object_unref(pixbuf);
  }
  XCloseDisplay(d);
  return saved;
}

// Xvfb, WebKitWebDriver and a session whose browser is our program.
class DesktopShell : public ::testing::Test {
 protected:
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

    port_ = free_port();
    platform::ChildOptions driver;
    driver.program = kDriver;
    driver.args = {"--port=" + std::to_string(port_)};
    driver.env = env();
    driver.unset_env = kOutsideSession;
    driver.stdout_mode = platform::StreamMode::inherit;
    driver.stderr_mode = platform::StreamMode::inherit;
    auto started = platform::Child::start(driver);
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
    json::Object caps{{"capabilities",
                       json::Value(json::Object{{"alwaysMatch", json::Value(json::Object{
                                                                    {"webkitgtk:browserOptions", json::Value(options)}})}})}};
    auto session = request(port_, http::verb::post, "/session", json::to_string(json::Value(caps)));
    ASSERT_TRUE(session.has_value());
    ASSERT_EQ(session->status, 200u) << json::to_string(session->body);
    const json::Value* id = value_of(*session) ? value_of(*session)->find("sessionId") : nullptr;
    ASSERT_TRUE(id != nullptr && id->is_string());
    session_ = "/session/" + *id->if_string();

    // The main window's document, with the bridge in place.
    std::string state;
    for (auto waited = 0ms; waited < 30s; waited += 100ms) {
      auto r = script("return [document.readyState, location.href, typeof window.__KESTRIN_INTERNALS__].join(' ');");
      state = r && r->is_string() ? *r->if_string() : "";
      if (state == "complete kestrin-app://localhost/index.html object") break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(state, "complete kestrin-app://localhost/index.html object");
  }

  void TearDown() override {
    if (!session_.empty()) request(port_, http::verb::delete_, session_);
    // The driver's group holds the program it started.
    driver_.reset();
    xvfb_.reset();
    home_.reset();
  }

  std::optional<json::Value> execute(const std::string& kind, const std::string& source) {
    json::Object body{{"script", json::Value(source)}, {"args", json::Value(json::Array{})}};
    auto r = request(port_, http::verb::post, session_ + "/execute/" + kind, json::to_string(json::Value(body)));
    if (!r || r->status != 200 || value_of(*r) == nullptr) {
      ADD_FAILURE() << "script failed: " << (r ? json::to_string(r->body) : std::string("no answer"));
      return std::nullopt;
    }
    return *value_of(*r);
  }
  std::optional<json::Value> script(const std::string& source) { return execute("sync", source); }
  // The last argument of an async script is its "done" callback.
  std::optional<json::Value> async_script(const std::string& source) {
    return execute("async", "const done = arguments[arguments.length - 1];\n" + source);
  }

  platform::testing::Env env() const {
    auto env = home_->env();
    env.emplace_back("DISPLAY", xvfb_->display());
    return env;
  }

  std::unique_ptr<platform::testing::TestHome> home_;
  std::unique_ptr<platform::testing::Xvfb> xvfb_;
  std::unique_ptr<platform::Child> driver_;
  unsigned short port_ = 0;
  std::string session_;
};

std::string text(const std::optional<json::Value>& v) { return v ? json::to_string(*v) : "<none>"; }

TEST_F(DesktopShell, MainWindowShowsTheInterfaceAndBridgesCallsAndEvents) {
  // The embedded interface itself, not a stand-in page.
  EXPECT_EQ(text(script("return [document.title, !!document.getElementById('root')];")), R"(["Canvas",true])");
  EXPECT_EQ(text(script("return window.__KESTRIN_INTERNALS__.metadata.currentWindow.label;")), R"("main")");

  // A command answered through the shell's dispatcher, and a refusal.
  EXPECT_EQ(text(async_script(R"(
    window.__KESTRIN_INTERNALS__.invoke('plugin:deep-link|get_current', {})
      .then(v => done({resolved: v}), e => done({rejected: e}));)")),
            R"({"resolved":null})");
  EXPECT_EQ(text(async_script(R"(
    window.__KESTRIN_INTERNALS__.invoke('no_such_command', {x: 1})
      .then(v => done({resolved: v}), e => done({rejected: e}));)")),
            R"({"rejected":"Command no_such_command not found"})");

  // The window plugin acts on the real window.
  EXPECT_EQ(text(async_script(R"(
    const k = window.__KESTRIN_INTERNALS__;
    Promise.all([k.invoke('plugin:window|is_maximized', {label: 'main'}),
                 k.invoke('plugin:window|start_dragging', {label: 'main'})])
      .then(v => done({resolved: v}), e => done({rejected: e}));)")),
            R"({"resolved":[false,null]})");

  // The page runs up to the window's top edge: no title bar lies between the
  // frame's corner and the page, and the window keeps its minimum size.
  const auto geometry = async_script(R"(
    const k = window.__KESTRIN_INTERNALS__;
    Promise.all(['outer_position', 'inner_position', 'outer_size', 'inner_size', 'scale_factor']
                  .map(c => k.invoke('plugin:window|' + c, {label: 'main'})))
      .then(v => done(v), e => done({rejected: e}));)");
  ASSERT_TRUE(geometry && geometry->is_array()) << text(geometry);
  const auto& g = *geometry->if_array();
  ASSERT_EQ(g.size(), 5u) << text(geometry);
  const auto number = [](const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v != nullptr ? v->as_f64().value_or(-1) : -1;
  };
  EXPECT_EQ(text(g[4]), "1");
  EXPECT_GE(number(g[3], "width"), 1200);
  EXPECT_GE(number(g[3], "height"), 500);
  EXPECT_GE(number(g[1], "x"), number(g[0], "x"));
  EXPECT_GE(number(g[1], "y"), number(g[0], "y"));
  EXPECT_LT(number(g[1], "y") - number(g[0], "y"), 12) << text(geometry);
  EXPECT_GE(number(g[2], "width"), number(g[3], "width"));
  EXPECT_EQ(text(async_script(R"(
    const k = window.__KESTRIN_INTERNALS__;
    k.invoke('plugin:window|set_position', {label: 'main', value: {type: 'Logical', x: 40, y: 30}})
      .then(() => new Promise(r => setTimeout(r, 300)))
      .then(() => k.invoke('plugin:window|outer_position', {label: 'main'}))
      .then(v => done(v), e => done({rejected: e}));)")),
            R"({"x":40,"y":30})");

  // An event the page emits comes back to the page's own subscription, with
  // the id the subscription answered.
  auto heard = async_script(R"(
    const k = window.__KESTRIN_INTERNALS__;
    let eventId = null;
    const callback = k.transformCallback(m => done({message: m, eventId}));
    k.invoke('plugin:event|listen', {event: 'e2e-ping', target: {kind: 'Any'}, handler: callback})
      .then(id => { eventId = id; return k.invoke('plugin:event|emit', {event: 'e2e-ping', payload: {n: 1, s: "\u2028</script>"}}); })
      .catch(e => done({error: String(e)}));)");
  ASSERT_TRUE(heard.has_value());
  const json::Value* message = heard->find("message");
  ASSERT_NE(message, nullptr) << text(heard);
  EXPECT_EQ(text(*message->find("event")), R"("e2e-ping")");
  EXPECT_EQ(text(*message->find("payload")), "{\"n\":1,\"s\":\"\xE2\x80\xA8</script>\"}");
  EXPECT_EQ(text(*message->find("id")), text(*heard->find("eventId")));

  // Navigation away from the embedded assets and new windows are refused.
  EXPECT_EQ(text(script("return window.open('https://example.com/') === null;")), "true");
  script("location.href = 'https://example.com/'; return 0;");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(text(script("return location.href;")), R"("kestrin-app://localhost/index.html")");

  // The window as the user sees it.
  auto shot = request(port_, http::verb::get, session_ + "/screenshot");
  ASSERT_TRUE(shot && shot->status == 200 && value_of(*shot) && value_of(*shot)->is_string());
  auto png = support::base64_decode(*value_of(*shot)->if_string());
  ASSERT_TRUE(png.has_value());
  ASSERT_GT(png->size(), 1000u);
  const std::filesystem::path out = std::filesystem::path(KESTRIN_E2E_OUTPUT_DIR) / "desktop-main-window.png";
  std::filesystem::create_directories(out.parent_path());
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                             static_cast<std::streamsize>(png->size()));
  EXPECT_TRUE(std::filesystem::file_size(out) == png->size());

  // And the whole screen, with the window's frame and buttons.
  const std::string display = xvfb_->display();
  const auto screen = std::filesystem::path(KESTRIN_E2E_OUTPUT_DIR) / "desktop-screen.png";
  EXPECT_TRUE(save_screen(display, screen));
}

TEST_F(DesktopShell, SecondLaunchHandsItsLinksToTheRunningProgramAndEnds) {
  ASSERT_EQ(text(async_script(R"(
    const k = window.__KESTRIN_INTERNALS__;
    window.__e2eLinks = [];
    const callback = k.transformCallback(m => window.__e2eLinks.push(m.payload));
    k.invoke('plugin:event|listen', {event: 'deep-link://new-url', target: {kind: 'Any'}, handler: callback})
      .then(() => done('listening'), e => done(String(e)));)")),
            R"("listening")");

  platform::ChildOptions second;
  second.program = KESTRIN_EXECUTABLE;
  second.args = {"kestrin://first", "--other", "kestrin://second?x=1"};
  second.env = env();
  second.unset_env = kOutsideSession;
  auto run = platform::run_child(second, platform::RunOptions{.time_limit = 30s});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_FALSE(run->timed_out) << "the second launch did not end";
  EXPECT_EQ(run->status.code, 0) << run->status.describe() << "\n" << run->err;

  std::string links;
  for (auto waited = 0ms; waited < 10s; waited += 100ms) {
    links = text(script("return window.__e2eLinks;"));
    if (links != "[]" && links != "[[\"kestrin://first\"]]") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(links, R"([["kestrin://first"],["kestrin://second?x=1"]])");
  // Brought forward: the main window holds the focus.
  EXPECT_EQ(text(script("return document.hasFocus();")), "true");
}

}  // namespace
