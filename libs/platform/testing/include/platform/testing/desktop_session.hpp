// The test harness of every program that needs a desktop: private HOME and
// XDG folders, an X server (Xvfb on a display it picks itself), a private
// D-Bus session with the accessibility bus, and GTK test windows.
//
// Everything is started through the platform's child runner and ended with
// its process group when the owning object goes, so parallel tests never
// share a display, a bus or a folder, and nothing is left running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"

namespace platform::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// A private home for one test: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR (0700) and TMPDIR, all
// below one temporary folder that is removed with the object, after every
// mount in it is ended (the document portal, which a session bus starts for
// whoever asks, mounts its file system at runtime/doc).
class TestHome {
 public:
  TestHome();
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path home() const { return root_ / "home"; }
  [[nodiscard]] std::filesystem::path config() const { return root_ / "config"; }
  [[nodiscard]] std::filesystem::path data() const { return root_ / "data"; }
  [[nodiscard]] std::filesystem::path cache() const { return root_ / "cache"; }
  [[nodiscard]] std::filesystem::path state() const { return root_ / "state"; }
  [[nodiscard]] std::filesystem::path runtime() const { return root_ / "runtime"; }
  [[nodiscard]] std::filesystem::path tmp() const { return root_ / "tmp"; }
  // A socket path of this test's own (in the runtime folder).
  [[nodiscard]] std::filesystem::path socket(std::string_view name) const { return runtime() / name; }

  // The variables that point a child at these folders.
  [[nodiscard]] Env env() const;
  // Points this process at them too, until the object goes.
  void apply();

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The mount points at or below `folder` in this process's mount table,
// deepest first.
std::vector<std::filesystem::path> mounts_below(const std::filesystem::path& folder);

// An X server of its own. Xvfb chooses a free display and reports it
// (-displayfd), so no number is ever fixed or guessed.
class Xvfb {
 public:
  // `screen` as Xvfb takes it: width x height x depth.
  static std::expected<std::unique_ptr<Xvfb>, std::string> start(const Env& env = {},
                                                                 const std::string& screen = "1280x1024x24");
  [[nodiscard]] const std::string& display() const { return display_; }  // ":N"

 private:
  std::unique_ptr<Child> child_;
  std::string display_;
};

// A private D-Bus session bus, and on request the accessibility bus that
// the session activates (at-spi-bus-launcher, with the registry).
class DbusSession {
 public:
  static std::expected<std::unique_ptr<DbusSession>, std::string> start(const Env& env = {});
  [[nodiscard]] const std::string& address() const { return address_; }
  // Starts the accessibility bus (once) and answers its address.
  std::expected<std::string, std::string> accessibility_bus(const Env& env);

 private:
  std::unique_ptr<Child> child_;
  std::string address_;
  std::string accessibility_address_;
};

struct DesktopOptions {
  bool accessibility = true;            // start the accessibility bus with the session
  std::string screen = "1280x1024x24";  // the display's size and depth
};

// All of the above for one test.
class DesktopSession {
 public:
  static std::expected<std::unique_ptr<DesktopSession>, std::string> start(DesktopOptions options = {});
  // Ends the bus before the display, then removes the folders.
  ~DesktopSession();

  [[nodiscard]] TestHome& home() { return *home_; }
  [[nodiscard]] const TestHome& home() const { return *home_; }
  [[nodiscard]] const std::string& display() const { return xvfb_->display(); }
  [[nodiscard]] const std::string& bus_address() const { return dbus_->address(); }
  [[nodiscard]] const std::string& accessibility_address() const { return accessibility_address_; }
  // Everything a child needs to run on this desktop: the home's variables,
  // DISPLAY, DBUS_SESSION_BUS_ADDRESS and AT_SPI_BUS_ADDRESS.
  [[nodiscard]] Env env() const;

 private:
  DesktopSession() = default;
  std::unique_ptr<TestHome> home_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<DbusSession> dbus_;
  std::string accessibility_address_;
};

struct WindowOptions {
  std::string title = "Kestrin test window";
  std::string text;            // shown in an editable text view
  std::string application_id;  // empty: a plain window without one
  std::string wm_class;        // WM_CLASS class part; empty: GTK's default
  std::string wm_instance;     // WM_CLASS instance part; empty: GTK's default
};

// A small GTK window on a test desktop. Ready once drawn; closed (its
// process killed) when the object goes.
class GtkTestWindow {
 public:
  static std::expected<std::unique_ptr<GtkTestWindow>, std::string> open(const DesktopSession& desktop,
                                                                         const WindowOptions& options);
  [[nodiscard]] unsigned long window_id() const { return window_id_; }
  [[nodiscard]] pid_t pid() const { return child_->pid(); }

 private:
  std::unique_ptr<Child> child_;
  unsigned long window_id_ = 0;
};

// A headless Wayland desktop of its own: the compositor, a private D-Bus
// session with the accessibility bus, and a helper that moves the focus the
// compositor's own way. mutter runs as this (root) user; sway refuses root,
// so it runs as the unprivileged user kWaylandTestUser (made once when
// missing) with a runtime folder of its own.
enum class Compositor { mutter, sway };
inline constexpr const char* kWaylandTestUser = "kestrin-compositor";
class VirtualPointer;

class WaylandDesktop {
 public:
  // `size`: the output's width x height.
  static std::expected<std::unique_ptr<WaylandDesktop>, std::string> start(Compositor compositor,
                                                                           const std::string& size = "1280x800");
  ~WaylandDesktop();

  [[nodiscard]] Compositor compositor() const { return compositor_; }
  [[nodiscard]] TestHome& home() { return *home_; }
  [[nodiscard]] const TestHome& home() const { return *home_; }
  // The compositor's socket, as an absolute path.
  [[nodiscard]] const std::string& wayland_display() const { return wayland_display_; }
  // sway's IPC socket; empty under mutter.
  [[nodiscard]] const std::string& sway_socket() const { return sway_socket_; }
  // Everything a child needs to run on this desktop as a native Wayland
  // program: the home's variables, WAYLAND_DISPLAY, XDG_SESSION_TYPE,
  // DBUS_SESSION_BUS_ADDRESS and AT_SPI_BUS_ADDRESS. DISPLAY must be unset
  // in the child (`unset_env`), or toolkits may pick X11.
  [[nodiscard]] Env env() const;
  [[nodiscard]] static std::vector<std::string> unset_env() { return {"DISPLAY", "WAYLAND_SOCKET"}; }
  // Starts a program as a native Wayland client of this desktop, its
  // output dropped; it is killed when the object goes.
  std::expected<std::unique_ptr<Child>, std::string> launch(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const Env& extra = {}) const;
  // Moves the keyboard focus to the window with this title.
  std::expected<void, std::string> focus(const std::string& title);
  // Moves the pointer to this point of the output (logical pixels from its
  // top-left corner), as a mouse would: on sway a virtual pointer device of
  // the compositor's, on mutter its remote-desktop session's pointer.
  std::expected<void, std::string> move_pointer(int x, int y);
  // The desktop portal's ScreenCast on mutter, as a GNOME session has it:
  // PipeWire, the portal and its GNOME backend, started with this
  // desktop's variables and XDG_CURRENT_DESKTOP=GNOME (in env() from then on).
  std::expected<void, std::string> start_screencast_portal();
  // Answers the desktop's question whether to share the screen as its user
  // would: the first monitor, the choice remembered. Fails when no question
  // came.
  std::expected<void, std::string> share_screen();
  // Answers that question with Cancel. Fails when no question came.
  std::expected<void, std::string> decline_screen();
  // The portal's own process, the one callers speak to; 0 before
  // start_screencast_portal().
  [[nodiscard]] pid_t portal_pid() const { return portal_.empty() ? 0 : portal_.back()->pid(); }

 private:
  WaylandDesktop() = default;
  // Sends one line to the focus helper and answers its reply.
  std::expected<std::string, std::string> ask_helper(const std::string& line);
  // Which of the portal's processes has ended, and how; none while all run.
  std::optional<std::string> portal_ended();
  Compositor compositor_ = Compositor::mutter;
  std::unique_ptr<TestHome> home_;
  std::unique_ptr<DbusSession> dbus_;
  std::unique_ptr<Child> compositor_child_;
  std::unique_ptr<Child> focus_helper_;
  std::shared_ptr<void> focus_lines_;
  std::vector<std::unique_ptr<Child>> portal_;
  std::vector<std::string> portal_names_;  // beside portal_, the program of each
  std::filesystem::path sway_runtime_;
  std::string wayland_display_;
  std::string sway_socket_;
  std::string accessibility_address_;
  int width_ = 0, height_ = 0;
  std::unique_ptr<VirtualPointer> pointer_;
};

// How long the harness waits for a server or window to come up before it
// reports a failure instead of hanging the test.
inline constexpr std::chrono::seconds kStartTimeout{30};

}  // namespace platform::testing
