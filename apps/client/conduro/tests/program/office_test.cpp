// The real router, the real readers and real LibreOffice Writer on a private
// X server with the accessibility bus: the dialog the office suite opens at
// start ("Tip of the Day", over the document) is never captured, the
// document is; and an edit saved while the document keeps the focus (its
// window's title does not change) is captured again. With CI=true a missing
// program fails the test; it never skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/testing/desktop_session.hpp"
#include "platform/window_server.hpp"
#include "router_process.hpp"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace conduro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::payload_field;
using testing::RouterProcess;

// The office suite's first start builds its profile: slow on a busy machine.
constexpr auto kOfficeTimeout = std::chrono::seconds(240);

// Keys pressed through XTest into whatever window holds the input focus.
class Keyboard {
 public:
  explicit Keyboard(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~Keyboard() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  [[nodiscard]] bool open() const { return display_ != nullptr; }

  void focus(std::uint64_t window) {
    XSetInputFocus(display_, static_cast<::Window>(window), RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  void press(KeySym key, KeySym modifier = NoSymbol) {
    const KeyCode mod = modifier == NoSymbol ? 0 : XKeysymToKeycode(display_, modifier);
    const KeyCode code = XKeysymToKeycode(display_, key);
    if (mod != 0) XTestFakeKeyEvent(display_, mod, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (mod != 0) XTestFakeKeyEvent(display_, mod, False, CurrentTime);
    XSync(display_, False);
  }
  // Lower-case letters and spaces.
  void type(std::string_view text) {
    for (const char c : text) press(c == ' ' ? XK_space : static_cast<KeySym>(XK_a + (c - 'a')));
  }

 private:
  ::Display* display_;
};

class RouterOffice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = platform::testing::DesktopSession::start({.accessibility = true, .screen = "1600x1000x24"});
    if (!desktop) {
      if (testing::in_ci()) FAIL() << desktop.error();
      GTEST_SKIP() << desktop.error();
    }
    desktop_ = std::move(*desktop);
    if (!fs::exists("/usr/bin/soffice")) {
      if (testing::in_ci()) FAIL() << "LibreOffice is not installed";
      GTEST_SKIP() << "LibreOffice is not installed";
    }
    auto server = platform::open_x11_window_server(desktop_->display());
    ASSERT_TRUE(server) << platform::message(server.error());
    server_ = std::move(*server);
  }

  platform::testing::Env env() const {
    auto e = desktop_->env();
    e.emplace_back("GDK_BACKEND", "x11");
    e.emplace_back("SAL_USE_VCLPLUGIN", "gtk3");
    e.emplace_back("PELLIX_PATH", PELLIX_BINARY);
    e.emplace_back("GLYPHON_PATH", GLYPHON_BINARY);
    e.emplace_back("CONDURO_CHROME_SOCKET", desktop_->home().socket("chrome.sock").string());
    e.emplace_back("TESSEL_SOCKET", desktop_->home().socket("tessel.sock").string());
    return e;
  }

  // The first shown window whose title begins with `prefix`, once there is one.
  std::optional<platform::WindowRecord> window_titled(std::string_view prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kOfficeTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto list = server_->windows()) {
        for (const auto& w : *list)
          if (w.title.starts_with(prefix)) return w;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  static std::size_t payloads_of(const std::vector<std::string>& all, std::string_view bundle_id,
                                 std::string_view holding) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& p) {
      return payload_field(p, "bundle_id") == bundle_id &&
             payload_field(p, "content").find(holding) != std::string::npos;
    }));
  }

  // Until no shown window's title begins with `prefix`.
  bool wait_gone(std::string_view prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kOfficeTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto list = server_->windows();
      if (list && std::none_of(list->begin(), list->end(), [&](const auto& w) { return w.title.starts_with(prefix); }))
        return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  void pass_a_tick(RouterProcess& router, int n) {
    testing::pass_a_tick(router, desktop_->home().socket("chrome.sock"), n);
  }

  std::unique_ptr<platform::testing::DesktopSession> desktop_;
  std::unique_ptr<platform::WindowServer> server_;
};

TEST_F(RouterOffice, TheStartUpDialogIsNeverCapturedAndAnEditOfTheFocusedDocumentIsCapturedAgain) {
  if (!desktop_) return;
  const fs::path docx = PELLIX_DOCUMENT_FIXTURES "/libreoffice/report.docx";
  std::ifstream expected_file(docx.string() + ".expected.txt");
  const std::string expected((std::istreambuf_iterator<char>(expected_file)), {});
  ASSERT_FALSE(expected.empty()) << docx;
  const fs::path documents = desktop_->home().root() / "documents";
  fs::create_directories(documents);
  const fs::path document = documents / "report.docx";
  fs::copy_file(docx, document);
  // A user's profile that keeps the Word format on saving without asking.
  const fs::path profile = desktop_->home().config() / "libreoffice" / "4" / "user";
  fs::create_directories(profile);
  std::ofstream(profile / "registrymodifications.xcu") << R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Save/Document"><prop oor:name="WarnAlienFormat" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
)";

  // Started as a user starts it (no splash switch), the suite shows its tip
  // of the day over the document.
  platform::ChildOptions options;
  options.program = "/usr/bin/soffice";
  options.args = {"--norestore", "--nofirststartwizard", document.string()};
  options.env = env();
  options.unset_env = {"NO_AT_BRIDGE", "GTK_MODULES"};
  options.stdout_mode = platform::StreamMode::null;
  options.stderr_mode = platform::StreamMode::null;
  options.die_with_parent = true;
  auto office = platform::Child::start(options);
  ASSERT_TRUE(office) << office.error().message();
  const auto writer = window_titled("report.docx");
  ASSERT_TRUE(writer) << "the document never showed";
  const auto tip = window_titled("Tip of the Day");
  ASSERT_TRUE(tip) << "the start-up dialog never showed";
  EXPECT_TRUE(tip->transient);
  EXPECT_EQ(tip->owner, writer->id);
  EXPECT_EQ(tip->app_id, writer->app_id) << "the dialog counts as the program whose window it serves";

  Keyboard keyboard(desktop_->display());
  ASSERT_TRUE(keyboard.open());
  keyboard.focus(tip->id);
  auto router = RouterProcess::start(env(), true);
  ASSERT_TRUE(router);
  // The document is captured while its dialog holds the focus.
  ASSERT_TRUE(router->wait_until(
      [&](const testing::Lines& l) {
        return payloads_of(RouterProcess::payloads_in(l.out), writer->app_id, expected) >= 1;
      },
      kOfficeTimeout));
  // Three more ticks, the dialog still up: nothing of it was tracked or
  // captured.
  for (int n = 1; n <= 3; ++n) pass_a_tick(*router, n);
  ASSERT_TRUE(window_titled("Tip of the Day"));
  for (const auto& line : router->err()) EXPECT_EQ(line.find("Tip of the Day"), std::string::npos) << line;
  for (const auto& payload : router->payloads()) {
    if (payload_field(payload, "source") == "web") continue;  // the tick markers
    EXPECT_EQ(payload_field(payload, "bundle_id"), writer->app_id) << payload;
    EXPECT_EQ(payload_field(payload, "content").find("Tip of the Day"), std::string::npos) << payload;
  }

  // The dialog closed, the document keeps the focus: a word typed and saved
  // changes neither the window's title nor (much) its picture, and is
  // captured all the same.
  keyboard.press(XK_Escape);
  ASSERT_TRUE(wait_gone("Tip of the Day"));
  keyboard.focus(writer->id);
  const auto focus_changes = RouterProcess::count(router->err(), "Focus changed to");
  keyboard.type("zymurgical ");
  keyboard.press(XK_s, XK_Control_L);
  const auto saved = std::chrono::steady_clock::now();
  ASSERT_TRUE(router->wait_until(
      [&](const testing::Lines& l) {
        // The word processor capitalises the sentence's first word.
        return payloads_of(RouterProcess::payloads_in(l.out), writer->app_id, "Zymurgical Quarterly report") >= 1;
      },
      kOfficeTimeout));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - saved);
  RecordProperty("saved_to_captured_ms", std::to_string(took.count()));
  const auto now = server_->window(writer->id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->title, writer->title);
  EXPECT_EQ(RouterProcess::count(router->err(), "Focus changed to"), focus_changes)
      << "captured without a focus change";
}

}  // namespace
}  // namespace conduro
