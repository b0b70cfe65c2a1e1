// The desktop test harness, and the application identity of a real GTK
// window on it.
#include "platform/testing/desktop_session.hpp"

#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/app_identity.hpp"
#include "platform/proc.hpp"

namespace {

using platform::testing::DesktopSession;
using platform::testing::GtkTestWindow;

// The pids of processes whose environment holds HOME=`home`: everything the
// harness started for one session carries it.
std::vector<pid_t> processes_with_home(const std::filesystem::path& home) {
  platform::ProcReader proc;
  std::vector<pid_t> found;
  for (pid_t pid : proc.pids()) {
    if (pid == ::getpid()) continue;
    if (proc.environment_value(pid, "HOME") == home.string()) {
      // A zombie waiting for a parent outside the harness is gone already.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      const auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') continue;
      found.push_back(pid);
    }
  }
  return found;
}

TEST(DesktopSessionTest, ParallelSessionsGetTheirOwnDisplayAndBusAndLeaveNothingRunning) {
  std::unique_ptr<DesktopSession> sessions[2];
  std::string errors[2];
  std::thread starters[2];
  for (int i = 0; i < 2; ++i)
    starters[i] = std::thread([&, i] {
      auto started = DesktopSession::start();
      if (started) sessions[i] = std::move(*started);
      else errors[i] = started.error();
    });
  for (auto& t : starters) t.join();
  ASSERT_TRUE(sessions[0] && sessions[1]) << errors[0] << errors[1];
  EXPECT_NE(sessions[0]->display(), sessions[1]->display());
  EXPECT_NE(sessions[0]->bus_address(), sessions[1]->bus_address());
  EXPECT_NE(sessions[0]->home().root(), sessions[1]->home().root());

  for (auto& session : sessions) {
    EXPECT_FALSE(session->accessibility_address().empty());
    // The display answers, and the bus serves its accessibility bus.
    Display* display = XOpenDisplay(session->display().c_str());
    ASSERT_NE(display, nullptr) << session->display();
    XCloseDisplay(display);
    EXPECT_FALSE(processes_with_home(session->home().home()).empty());
  }

  const auto home = sessions[0]->home().home();
  const auto root = sessions[0]->home().root();
  sessions[0].reset();
  EXPECT_EQ(processes_with_home(home), std::vector<pid_t>{}) << "left running after the session ended";
  EXPECT_FALSE(std::filesystem::exists(root));
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

bool listed(const std::vector<std::filesystem::path>& mounts, const std::filesystem::path& point) {
  return std::find(mounts.begin(), mounts.end(), point) != mounts.end();
}

// The document portal, which the session bus starts for the first program
// that asks for it, mounts its file system in the runtime folder. Its server
// is killed with the bus; the session's end leaves no mount, live or dead,
// and removes the whole folder.
TEST(DesktopSessionTest, TheDocumentPortalsMountEndsWithTheSession) {
  auto desktop = DesktopSession::start({.accessibility = false});
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  platform::ChildOptions ask;
  ask.program = "/usr/bin/dbus-send";
  ask.args = {"--session",
              "--dest=org.freedesktop.portal.Documents",
              "--print-reply=literal",
              "--reply-timeout=20000",
              "/org/freedesktop/portal/documents",
              "org.freedesktop.portal.Documents.GetMountPoint"};
  ask.env = (*desktop)->env();
  auto asked = platform::run_child(ask, platform::RunOptions{.time_limit = std::chrono::milliseconds(30000)});
  ASSERT_TRUE(asked.has_value()) << asked.error().message();
  if (!asked->status.success()) {
    // The portal ends at once when it cannot mount, as for a user without
    // access to /dev/fuse.
    const auto why = asked->status.describe() + ": " + asked->err;
    // A machine whose container gives no file-system-in-user-space device
    // cannot mount it at all; anywhere else the portal must answer in CI.
    if (in_ci() && ::access("/dev/fuse", R_OK | W_OK) == 0)
      FAIL() << "the document portal did not answer (" << why << ")";
    GTEST_SKIP() << "the document portal cannot run here (" << why << ")";
  }
  const auto root = (*desktop)->home().root();
  const auto doc = (*desktop)->home().runtime() / "doc";
  EXPECT_NE(asked->out.find(doc.string()), std::string::npos) << asked->out;
  ASSERT_TRUE(listed(platform::testing::mounts_below(root), doc)) << doc << " is not mounted";

  // The portal mounts through fusermount3, which stays to unmount once the
  // portal is gone, in its own time and where it can (inside a chroot it was
  // seen not to). Held stopped until the session has ended, it cannot
  // unmount in time here either: the session must not depend on it.
  struct Held {
    std::vector<pid_t> pids;
    ~Held() {
      for (pid_t pid : pids) ::kill(pid, SIGCONT);
    }
  } helper;
  const platform::ProcReader proc;
  for (pid_t pid : proc.pids()) {
    const auto info = proc.process(pid);
    if (info && info->name == "fusermount3" && !info->argv.empty() && info->argv.back() == doc.string() &&
        ::kill(pid, SIGSTOP) == 0)
      helper.pids.push_back(pid);
  }

  desktop->reset();
  EXPECT_EQ(platform::testing::mounts_below(root), std::vector<std::filesystem::path>{});
  EXPECT_FALSE(std::filesystem::exists(root));
}

// Mounts nested in a home, their paths as the mount table escapes them, are
// all ended before the home is removed, and nothing is removed through them.
// Only root can make them.
TEST(DesktopSessionTest, EveryMountInAHomeIsEndedBeforeItIsRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can mount";
  const platform::testing::TestHome elsewhere;
  const auto source = elsewhere.home() / "source";
  std::filesystem::create_directories(source);
  std::ofstream(source / "kept.txt") << "not to be removed through a mount\n";
  std::filesystem::path root;
  std::vector<std::filesystem::path> points;
  {
    platform::testing::TestHome home;
    root = home.root();
    points = {home.data() / "a b", home.data() / "a b" / "tab\there", home.runtime() / "back\\slash"};
    for (const auto& point : points) {
      std::filesystem::create_directories(point);
      ASSERT_EQ(::mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0)
          << point << ": " << std::strerror(errno);
    }
    const auto mounts = platform::testing::mounts_below(root);
    ASSERT_EQ(mounts.size(), points.size());
    for (const auto& point : points) EXPECT_TRUE(listed(mounts, point)) << point;
    // Deepest first.
    EXPECT_LT(std::find(mounts.begin(), mounts.end(), points[1]), std::find(mounts.begin(), mounts.end(), points[0]));
    EXPECT_EQ(platform::testing::mounts_below(home.data() / "a"), std::vector<std::filesystem::path>{});
  }
  EXPECT_EQ(platform::testing::mounts_below(root), std::vector<std::filesystem::path>{});
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_TRUE(std::filesystem::exists(source / "kept.txt"));
}

// Reads a window's WM_CLASS and _GTK_APPLICATION_ID straight from the server.
platform::WindowClues clues_of(Display* display, Window window, pid_t pid) {
  platform::WindowClues clues;
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) != 0) {
    clues.wm_class_instance = hint.res_name ? hint.res_name : "";
    clues.wm_class = hint.res_class ? hint.res_class : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* value = nullptr;
  const Atom gtk_id = XInternAtom(display, "_GTK_APPLICATION_ID", False);
  if (XGetWindowProperty(display, window, gtk_id, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                         &value) == Success &&
      value != nullptr) {
    if (format == 8) clues.gtk_application_id.assign(reinterpret_cast<char*>(value), count);
    XFree(value);
  }
  clues.pid = pid;
  return clues;
}

TEST(DesktopSessionTest, GtkTestWindowsAreNamedByTheIdentityFunction) {
  auto desktop = DesktopSession::start({.accessibility = false});
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  // A desktop file in the session's own data folder maps the plain window's
  // WM_CLASS to its desktop id.
  const auto entry = (*desktop)->home().data() / "applications/org.kestrin.Fixture.desktop";
  std::filesystem::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop "
                          "Entry]\nType=Application\nName=Fixture\nExec="
                          "true\nStartupWMClass=Kestrin-fixture\n";
  // The window's GTK application id names an installed entry of its own, so
  // it wins over the entry that claims the window's WM_CLASS.
  std::ofstream(entry.parent_path() / "org.kestrin.TestWindow.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test window\nExec=true\n";

  auto with_id = GtkTestWindow::open(
      **desktop,
      {.title = "With id", .text = "hello", .application_id = "org.kestrin.TestWindow", .wm_class = "Kestrin-fixture"});
  ASSERT_TRUE(with_id.has_value()) << with_id.error();
  auto plain = GtkTestWindow::open(**desktop, {.title = "Plain", .wm_class = "Kestrin-fixture"});
  ASSERT_TRUE(plain.has_value()) << plain.error();

  Display* display = XOpenDisplay((*desktop)->display().c_str());
  ASSERT_NE(display, nullptr);
  const auto entries = platform::DesktopEntries::from_data_dirs({(*desktop)->home().data()});
  const platform::ProcReader proc;
  const auto first =
      platform::application_id(clues_of(display, (*with_id)->window_id(), (*with_id)->pid()), proc, entries);
  const auto second =
      platform::application_id(clues_of(display, (*plain)->window_id(), (*plain)->pid()), proc, entries);
  XCloseDisplay(display);
  EXPECT_EQ(first, (platform::AppId{"org.kestrin.TestWindow", platform::IdentitySource::gtk_application_id}));
  EXPECT_EQ(second, (platform::AppId{"org.kestrin.Fixture", platform::IdentitySource::startup_wm_class}));
  EXPECT_NE((*with_id)->pid(), (*plain)->pid());
}

}  // namespace
