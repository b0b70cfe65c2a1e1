// The start-up as a user starts the program, on a virtual display, driven
// through WebKitWebDriver: `kestrin` installed in a folder of its own beside
// the real retrieval service and a stand-in capture router.
//
// A router left running by an earlier run and named in the program's record
// is ended at the next start, while another process of the same program is
// not. A session the page finds stored makes the interface report the user
// signed in; with the walkthrough done, the gates open and the router starts
// as the program's child; quitting leaves no child behind.
//
// A first launch on a machine with installed applications still waits for
// the walkthrough, even though the application discovery has stored them by
// the time the gate is decided; the router starts once it is done. Closed to
// the background, the main window comes back when the widget is clicked.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/companion_record.hpp"
#include "platform/proc.hpp"
#include "shell/webdriver_session.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/sqlite.hpp"

// After the session's header: these bring Xlib in last.
#include <X11/Xatom.h>
#include "shell/program_processes.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kestrin::testing;
namespace fs = std::filesystem;

const std::string kWalkthrough =
    "[startup] Setup walkthrough not completed — waiting for setup_completed event before starting router";
const std::string kWalkthroughDone = "[startup] Setup walkthrough completed — now waiting for authentication";
const std::string kSignedIn = "[startup] User authenticated — proceeding with router start";
const std::string kStarted = "[startup] Conduro started successfully";

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// Still running as the same process (a zombie or a reused pid counts as ended).
struct Process {
  pid_t pid = 0;
  std::uint64_t start = 0;
  [[nodiscard]] bool alive() const { return platform::ProcReader().start_time(pid) == start; }
};

// The processes `parent` started that are still there.
std::vector<Process> children_of(pid_t parent) {
  std::vector<Process> out;
  std::error_code ec;
  const fs::path tasks = fs::path("/proc") / std::to_string(parent) / "task";
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) {
      if (auto start = platform::ProcReader().start_time(pid)) out.push_back({pid, *start});
    }
  }
  return out;
}

std::string base64url(std::string_view text) {
  std::string b = support::base64_encode(std::vector<std::uint8_t>(text.begin(), text.end()));
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

bool is_widget(const XWindow& w) {
  return w.width == 280 && w.height == 40;
}

// The desktop's close button on a window: the toolkit is asked to close it.
void ask_to_close(const std::string& display, unsigned long window) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XSync(d, False);
  XCloseDisplay(d);
}

// Gives the X input focus to `window` (PointerRoot: to no window of ours).
void set_focus(const std::string& display, unsigned long window) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return;
  if (window == 0) XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  else XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// The program installed in a folder of the test's own: the real retrieval
// service beside it and, for the capture router, a stand-in that records its
// pid and runs until its input closes.
class StartupInTheRealProgram : public WebDriverSession {
 protected:
  // These tests are about the first launch: the walkthrough is not done.
  bool first_run_done() const override { return false; }
  platform::testing::Env extra_env() const override {
    return {{"FAKE_CONDURO_PID", (home_->root() / "conduro.pid").string()}};
  }

  fs::path executable() const override { return install() / "kestrin"; }

  void prepare_home() override {
    const fs::path built = fs::path(KESTRIN_EXECUTABLE).parent_path();
    fs::create_directories(install() / "lib");
    std::error_code ec;
    // /proc/self/exe names the file the program was started from.
    fs::create_hard_link(KESTRIN_EXECUTABLE, install() / "kestrin", ec);
    if (ec) fs::copy_file(KESTRIN_EXECUTABLE, install() / "kestrin");
    fs::create_symlink(fs::canonical(built / "tessel-sidecar"), install() / "tessel-sidecar");
    fs::create_symlink(fs::canonical(built / "tessel_resources"), install() / "tessel_resources");
    fs::create_symlink(fs::canonical(built / "lib" / "libonnxruntime.so.1"), install() / "lib" / "libonnxruntime.so.1");
    std::ofstream(install() / "conduro") << R"(#!/usr/bin/python3
import os, sys
report = os.environ["FAKE_CONDURO_PID"]
with open(report + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(report + ".tmp", report)
for line in sys.stdin:
    pass
)";
    fs::permissions(install() / "conduro", fs::perms::owner_all);
    // Installed applications the discovery finds at once.
    fs::create_directories(home_->data() / "applications");
    for (const char* name : {"org.example.Viewer", "org.example.Editor", "org.example.Player"})
      std::ofstream(home_->data() / "applications" / (std::string(name) + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=/usr/bin/true\n";
    fs::create_directories(data());
  }

  fs::path install() const { return home_->root() / "install"; }
  fs::path data() const { return home_->data() / "com.kestrin.desktop"; }

  // Runs the stand-in router the way a run of the program started it.
  std::unique_ptr<platform::Child> start_router_copy(const fs::path& pid_file) {
    platform::ChildOptions options;
    options.program = install() / "conduro";
    options.env = {{"FAKE_CONDURO_PID", pid_file.string()}};
    options.stdin_mode = platform::StreamMode::pipe;
    options.stdout_mode = platform::StreamMode::null;
    options.stderr_mode = platform::StreamMode::null;
    auto child = platform::Child::start(options);
    EXPECT_TRUE(child.has_value());
    if (!child) return nullptr;
    EXPECT_TRUE(eventually([&] { return fs::exists(pid_file); })) << "the router copy never started";
    return std::move(*child);
  }

  // The program: the driver's child running the installed copy.
  pid_t program() const {
    for (const auto& p : children_of(driver_->pid())) {
      std::error_code ec;
      if (fs::read_symlink(fs::path("/proc") / std::to_string(p.pid) / "exe", ec) == install() / "kestrin")
        return p.pid;
    }
    return 0;
  }

  bool printed(const std::string& line) const {
    for (const auto& l : output())
      if (l == line) return true;
    return false;
  }
  bool waits_for_line(const std::string& line) const {
    return eventually([&] { return printed(line); });
  }
  // Where a line stands in the output; -1 when it is not there.
  long position(const std::string& line) const {
    const auto lines = output();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == line) return static_cast<long>(i);
    return -1;
  }
  std::string all_lines() const {
    std::string out;
    for (const auto& l : output()) out += l + "\n";
    return out;
  }

  // A session the page finds stored at its next load: a token for an hour.
  void store_session_and_reload() {
    const std::string claims = R"({"sub":"7d3c0c1e-6f0a-4d2b-9a55-2b1f3c4d5e6f","email":"ada@example.com","exp":)" +
                               std::to_string(std::time(nullptr) + 3600) + "}";
    const std::string token = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims) + ".c2lnbmF0dXJl";
    script("localStorage.setItem('kestrin-auth-token', " + js_text_of(token) +
           "); localStorage.setItem('kestrin-auth-expiry', String(Date.now() + 3600 * 1000)); "
           "window.__beforeReload = true; location.reload(); return 0;");
    // The next script must run in the reloaded page: one sent while the old
    // page is still unloading (a busy machine reloads slowly) is lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto fresh = kestrin::testing::run_script(
          port_, session_, "sync", "return window.__beforeReload === undefined && document.readyState === 'complete';");
      if (fresh && fresh->if_bool() && *fresh->if_bool()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the page did not reload";
  }
  static std::string js_text_of(const std::string& s) { return support::json::to_string(support::json::Value(s)); }
  pid_t router_pid() const {
    std::ifstream in(home_->root() / "conduro.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
};

TEST_F(StartupInTheRealProgram, ALeftoverRouterIsEndedTheGatesOpenAndQuitLeavesNoChild) {
  // The start already ran with an empty record: end the program, plant a
  // router left over by "an earlier run", and start again.
  end_session();
  auto leftover = start_router_copy(home_->root() / "leftover.pid");
  auto unrelated = start_router_copy(home_->root() / "unrelated.pid");
  ASSERT_TRUE(leftover && unrelated);
  {
    platform::CompanionRecord earlier(data() / "companions");
    ASSERT_TRUE(earlier.add(leftover->pid()));
  }
  start_session();
  ASSERT_FALSE(HasFatalFailure());

  // Ended by the start, through its record; the other copy runs on.
  ASSERT_TRUE(waits_for_line("[startup] Orphan sidecar cleanup complete")) << all_lines();
  ASSERT_TRUE(eventually([&] { return leftover->try_wait().has_value(); })) << "the leftover router runs on";
  EXPECT_EQ(leftover->wait().signal, SIGTERM);
  EXPECT_FALSE(unrelated->try_wait().has_value()) << "a process of the same program was ended";
  const std::string ended_line = " (pid " + std::to_string(leftover->pid()) + ")";
  EXPECT_NE(all_lines().find("[startup] Ended leftover companion "), std::string::npos) << all_lines();
  EXPECT_NE(all_lines().find(ended_line), std::string::npos) << all_lines();

  // The walkthrough done and a stored session: both gates open.
  EXPECT_EQ(invoke("mark_setup_completed"), R"({"resolved":null})");
  store_session_and_reload();
  ASSERT_TRUE(waits_for_line(kSignedIn)) << all_lines();
  ASSERT_TRUE(waits_for_line(kStarted)) << all_lines();
  const pid_t kestrin = program();
  ASSERT_GT(kestrin, 0);
  ASSERT_TRUE(eventually([&] { return router_pid() > 0; }));
  const auto children = children_of(kestrin);
  bool router_is_child = false;
  for (const auto& c : children) router_is_child = router_is_child || c.pid == router_pid();
  EXPECT_TRUE(router_is_child) << "the router is not the program's child";
  // The running router stands in the record.
  auto record = support::read_file(data() / "companions");
  ASSERT_TRUE(record.has_value());
  EXPECT_NE(record->find("\n" + std::to_string(router_pid()) + " "), std::string::npos) << *record;

  // Quit: the program and everything it started end.
  (void)run_script(port_, session_, "async", invoke_source("quit_application"));
  ASSERT_TRUE(eventually([&] { return platform::ProcReader().start_time(kestrin) == std::nullopt; })) << all_lines();
  for (const auto& c : children)
    EXPECT_TRUE(eventually([&] { return !c.alive(); })) << "child " << c.pid << " outlived the program";
  EXPECT_FALSE(unrelated->try_wait().has_value());
}

TEST_F(StartupInTheRealProgram, AFirstLaunchWithInstalledApplicationsWaitsForTheWalkthrough) {
  // The discovery stores the installed applications right after the start;
  // the gate is still the walkthrough's.
  ASSERT_TRUE(waits_for_line(kWalkthrough)) << all_lines();
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : output())
      if (l.starts_with("[apps-discovery] Discovered ")) return true;
    return false;
  })) << all_lines();
  {
    auto db = support::sqlite::Database::open(data() / "conversations.db", support::sqlite::open_flags::read_only);
    ASSERT_TRUE(db.has_value());
    auto count = db->prepare("SELECT COUNT(*) FROM discovered_applications WHERE bundle_id LIKE 'org.example.%'");
    ASSERT_TRUE(count.has_value());
    ASSERT_TRUE(count->step().value_or(false));
    EXPECT_EQ(count->column_int64(0).value_or(0), 3);
  }
  EXPECT_EQ(all_lines().find("Existing user detected"), std::string::npos) << all_lines();

  // Signed in, the router still waits for the walkthrough; once it is done
  // the router starts.
  store_session_and_reload();
  EXPECT_EQ(invoke("mark_setup_completed"), R"({"resolved":null})");
  ASSERT_TRUE(waits_for_line(kWalkthroughDone)) << all_lines();
  ASSERT_TRUE(waits_for_line(kStarted)) << all_lines();
  EXPECT_LT(position(kWalkthroughDone), position(kSignedIn));

  // Closed to the background; a click on the widget brings it back.
  const pid_t kestrin = program();
  ASSERT_GT(kestrin, 0);
  std::optional<XWindow> main, widget;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : viewable_windows_of(xvfb_->display(), kestrin)) (is_widget(w) ? widget : main) = w;
    return main && widget;
  }));
  ask_to_close(xvfb_->display(), main->id);
  const auto main_shown = [&] {
    for (const auto& w : viewable_windows_of(xvfb_->display(), kestrin))
      if (w.id == main->id) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return !main_shown(); })) << "the main window did not close to the background";
  // The user works elsewhere for a moment, then clicks the widget. The
  // program samples its activity four times a second and acts on a change
  // only: on a loaded machine the moment elsewhere may pass unseen, so it
  // is tried again, a little longer each time.
  bool came_back = false;
  for (int attempt = 1; attempt <= 8 && !came_back; ++attempt) {
    set_focus(xvfb_->display(), 0);
    std::this_thread::sleep_for(attempt * 400ms);
    set_focus(xvfb_->display(), widget->id);
    came_back = eventually(main_shown, 5s);
  }
  EXPECT_TRUE(came_back) << "the main window did not come back";
}

}  // namespace
