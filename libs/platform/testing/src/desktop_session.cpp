#include "platform/testing/desktop_session.hpp"
#include "support/ascii.hpp"

#include "virtual_pointer.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace platform::testing {

namespace {

// Lines a child reports, kept for whoever waits for them.
struct LineQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> lines;
  std::string errors;  // standard error, for the failure message
  bool ended = false;

  LineHandlers handlers(const std::shared_ptr<LineQueue>& self) {
    LineHandlers h;
    h.out = [self](std::string_view line) {
      std::lock_guard lock(self->mutex);
      self->lines.emplace_back(line);
      self->cv.notify_all();
    };
    h.err = [self](std::string_view line) {
      std::lock_guard lock(self->mutex);
      if (self->errors.size() < 16384) self->errors.append(line).append("\n");
    };
    return h;
  }
};

// Starts a child and waits for its first line of output, which the harness's
// servers use to say that they are ready and where.
std::expected<std::pair<std::unique_ptr<Child>, std::string>, std::string> start_and_read_line(
    const ChildOptions& options, std::string_view what,
    std::shared_ptr<LineQueue> queue = std::make_shared<LineQueue>()) {
  auto child = Child::start(options, queue->handlers(queue));
  if (!child) return std::unexpected(child.error().message());
  const auto until = std::chrono::steady_clock::now() + kStartTimeout;
  std::unique_lock lock(queue->mutex);
  while (queue->lines.empty()) {
    if (auto status = (*child)->try_wait()) {
      return std::unexpected(
          fmt::format("{} ended before it was ready ({}): {}", what, status->describe(), queue->errors));
    }
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(
          fmt::format("{} was not ready within {} s: {}", what, kStartTimeout.count(), queue->errors));
    queue->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  std::string line = std::move(queue->lines.front());
  queue->lines.pop_front();
  return std::pair{std::move(*child), std::move(line)};
}

std::string trim(std::string_view text) {
  return std::string(support::ascii::trim(text));
}

// A path as the mount table writes it: space, tab, newline and backslash as
// a backslash and three octal digits.
std::string unescape_mount_path(std::string_view field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        path.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    path.push_back(field[i]);
  }
  return path;
}

// Ends a mount at once, whether its server still answers or has died; the
// last component of the path is not followed. Only root may unmount
// directly: anyone else ends a FUSE mount of their own through its setuid
// helper.
void unmount(const std::filesystem::path& point) {
  if (::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0 || errno != EPERM) return;
  ChildOptions options;
  options.program = "fusermount3";
  options.args = {"-u", "-z", "--", point.string()};
  options.stdout_mode = StreamMode::null;
  (void)run_child(options, RunOptions{.time_limit = std::chrono::milliseconds(20000)});
}

}  // namespace

std::vector<std::filesystem::path> mounts_below(const std::filesystem::path& folder) {
  std::string base = folder.lexically_normal().string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::vector<std::filesystem::path> found;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    // "<id> <parent> <major:minor> <root> <mount point> <options> ..."
    std::size_t start = 0;
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
      start = line.find(' ', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) continue;
    const std::size_t end = line.find(' ', start);
    const std::string point = unescape_mount_path(std::string_view(line).substr(start, end - start));
    if (point == base || (point.size() > base.size() && point.starts_with(base) && point[base.size()] == '/'))
      found.emplace_back(point);
  }
  // A mount below another is ended first.
  std::sort(found.begin(), found.end(), std::greater<>());
  return found;
}

// ---------------------------------------------------------------------------

TestHome::TestHome() {
  std::string tmpl = "/tmp/kestrin-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const auto& dir : {home(), config(), data(), cache(), state(), runtime(), tmp()})
    std::filesystem::create_directories(dir);
  std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
}

TestHome::~TestHome() {
  // A mount's server dies with the session, and the helper that would then
  // unmount it does so in its own time, if at all; a dead mount cannot be
  // removed, nor anything above it.
  for (const auto& point : mounts_below(root_)) unmount(point);
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

Env TestHome::env() const {
  return {{"HOME", home().string()},
          {"XDG_CONFIG_HOME", config().string()},
          {"XDG_DATA_HOME", data().string()},
          {"XDG_CACHE_HOME", cache().string()},
          {"XDG_STATE_HOME", state().string()},
          {"XDG_RUNTIME_DIR", runtime().string()},
          {"TMPDIR", tmp().string()}};
}

void TestHome::apply() {
  for (const auto& [name, value] : env()) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

// ---------------------------------------------------------------------------

std::expected<std::unique_ptr<Xvfb>, std::string> Xvfb::start(const Env& env, const std::string& screen) {
  ChildOptions options;
  options.program = "/usr/bin/Xvfb";
  // The display number is written to standard output once the server
  // listens; no TCP, and no reset when the last client leaves.
  options.args = {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  options.env = env;
  options.die_with_parent = true;
  auto started = start_and_read_line(options, "Xvfb");
  if (!started) return std::unexpected(started.error());
  auto xvfb = std::unique_ptr<Xvfb>(new Xvfb());
  xvfb->child_ = std::move(started->first);
  const std::string number = trim(started->second);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    return std::unexpected("Xvfb reported no display: " + started->second);
  xvfb->display_ = ":" + number;
  return xvfb;
}

// ---------------------------------------------------------------------------

std::expected<std::unique_ptr<DbusSession>, std::string> DbusSession::start(const Env& env) {
  std::string runtime = "/tmp";
  for (const auto& [name, value] : env)
    if (name == "XDG_RUNTIME_DIR") runtime = value;
  ChildOptions options;
  options.program = "/usr/bin/dbus-daemon";
  options.args = {"--session", "--nofork", "--print-address=1", "--address=unix:dir=" + runtime};
  options.env = env;
  options.die_with_parent = true;
  auto started = start_and_read_line(options, "dbus-daemon");
  if (!started) return std::unexpected(started.error());
  auto session = std::unique_ptr<DbusSession>(new DbusSession());
  session->child_ = std::move(started->first);
  session->address_ = trim(started->second);
  if (session->address_.empty()) return std::unexpected("dbus-daemon reported no address");
  return session;
}

std::expected<std::string, std::string> DbusSession::accessibility_bus(const Env& env) {
  if (!accessibility_address_.empty()) return accessibility_address_;
  // Asking the session for the bus's address starts it (the session
  // activates at-spi-bus-launcher, which starts the bus and its registry).
  ChildOptions options;
  options.program = "/usr/bin/dbus-send";
  options.args = {"--session",     "--dest=org.a11y.Bus",    "--print-reply=literal", "--reply-timeout=20000",
                  "/org/a11y/bus", "org.a11y.Bus.GetAddress"};
  options.env = env;
  options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", address_);
  auto run = run_child(options, RunOptions{.time_limit = std::chrono::milliseconds(30000)});
  if (!run) return std::unexpected(run.error().message());
  if (!run->status.success())
    return std::unexpected(
        fmt::format("the accessibility bus did not start ({}): {}", run->status.describe(), run->err));
  accessibility_address_ = trim(run->out);
  if (accessibility_address_.empty()) return std::unexpected("the accessibility bus reported no address");
  return accessibility_address_;
}

// ---------------------------------------------------------------------------

std::expected<std::unique_ptr<DesktopSession>, std::string> DesktopSession::start(DesktopOptions options) {
  auto session = std::unique_ptr<DesktopSession>(new DesktopSession());
  session->home_ = std::make_unique<TestHome>();
  Env env = session->home_->env();
  auto xvfb = Xvfb::start(env, options.screen);
  if (!xvfb) return std::unexpected(xvfb.error());
  session->xvfb_ = std::move(*xvfb);
  // The bus and what it activates see the display, as in a real session.
  env.emplace_back("DISPLAY", session->xvfb_->display());
  auto dbus = DbusSession::start(env);
  if (!dbus) return std::unexpected(dbus.error());
  session->dbus_ = std::move(*dbus);
  if (options.accessibility) {
    auto a11y = session->dbus_->accessibility_bus(env);
    if (!a11y) return std::unexpected(a11y.error());
    session->accessibility_address_ = *a11y;
  }
  return session;
}

DesktopSession::~DesktopSession() {
  dbus_.reset();
  xvfb_.reset();
  home_.reset();
}

Env DesktopSession::env() const {
  Env env = home_->env();
  env.emplace_back("DISPLAY", display());
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address());
  if (!accessibility_address_.empty()) env.emplace_back("AT_SPI_BUS_ADDRESS", accessibility_address_);
  return env;
}

// ---------------------------------------------------------------------------

std::expected<std::unique_ptr<GtkTestWindow>, std::string> GtkTestWindow::open(const DesktopSession& desktop,
                                                                               const WindowOptions& window) {
  ChildOptions options;
  // Debian's interpreter: the GTK bindings are installed for it alone.
  options.program = "/usr/bin/python3";
  options.args = {PLATFORM_TESTING_GTK_WINDOW, "--title", window.title, "--text", window.text};
  if (!window.application_id.empty()) options.args.insert(options.args.end(), {"--app-id", window.application_id});
  if (!window.wm_class.empty()) options.args.insert(options.args.end(), {"--wm-class", window.wm_class});
  if (!window.wm_instance.empty()) options.args.insert(options.args.end(), {"--wm-instance", window.wm_instance});
  options.env = desktop.env();
  options.env.emplace_back("GDK_BACKEND", "x11");
  options.unset_env = {"NO_AT_BRIDGE", "GTK_MODULES", "PYTHONPATH", "PYTHONHOME"};
  options.die_with_parent = true;
  auto started = start_and_read_line(options, "the GTK test window");
  if (!started) return std::unexpected(started.error());
  // "window <id> pid <pid>"
  unsigned long id = 0;
  long pid = 0;
  if (std::sscanf(started->second.c_str(), "window %lu pid %ld", &id, &pid) != 2 || id == 0)
    return std::unexpected("the GTK test window reported: " + started->second);
  auto result = std::unique_ptr<GtkTestWindow>(new GtkTestWindow());
  result->child_ = std::move(started->first);
  result->window_id_ = id;
  return result;
}

// ---------------------------------------------------------------------------

namespace {

// Waits until `found` gives a path, the child ends or the start time is over.
std::expected<std::string, std::string> wait_for_path(Child& child, std::string_view what,
                                                      const std::function<std::string()>& found) {
  const auto until = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    if (auto path = found(); !path.empty()) return path;
    if (auto status = child.try_wait())
      return std::unexpected(fmt::format("{} ended before it was ready ({})", what, status->describe()));
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(fmt::format("{} was not ready within {} s", what, kStartTimeout.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string socket_in(const std::filesystem::path& folder, const std::regex& name) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_socket(ec) && std::regex_match(entry.path().filename().string(), name)) return entry.path().string();
  }
  return {};
}

std::expected<passwd, std::string> test_user() {
  if (passwd* user = ::getpwnam(kWaylandTestUser)) return *user;
  if (::geteuid() != 0)
    return std::unexpected(fmt::format("sway needs the user {}, and only root can make it", kWaylandTestUser));
  ChildOptions options;
  options.program = "/usr/sbin/useradd";
  options.args = {"--system", "--no-create-home",  "--home-dir",    "/nonexistent",
                  "--shell",  "/usr/sbin/nologin", kWaylandTestUser};
  auto run = run_child(options, RunOptions{.time_limit = std::chrono::milliseconds(60000)});
  // Another test may have made it at the same time.
  if (passwd* user = ::getpwnam(kWaylandTestUser)) return *user;
  return std::unexpected(
      fmt::format("the user {} could not be made: {}", kWaylandTestUser, run ? run->err : run.error().message()));
}

}  // namespace

std::expected<std::unique_ptr<WaylandDesktop>, std::string> WaylandDesktop::start(Compositor compositor,
                                                                                  const std::string& size) {
  auto desktop = std::unique_ptr<WaylandDesktop>(new WaylandDesktop());
  desktop->compositor_ = compositor;
  if (std::sscanf(size.c_str(), "%dx%d", &desktop->width_, &desktop->height_) != 2 || desktop->width_ <= 0 ||
      desktop->height_ <= 0)
    return std::unexpected("not an output size: " + size);
  desktop->home_ = std::make_unique<TestHome>();
  Env env = desktop->home_->env();
  auto dbus = DbusSession::start(env);
  if (!dbus) return std::unexpected(dbus.error());
  desktop->dbus_ = std::move(*dbus);
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", desktop->dbus_->address());

  ChildOptions options;
  options.env = env;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"};
  options.die_with_parent = true;
  if (compositor == Compositor::mutter) {
    options.program = "/usr/bin/mutter";
    options.args = {"--headless", "--wayland",         "--no-x11",       "--virtual-monitor",
                    size,         "--wayland-display", "wayland-kestrin"};
    auto child = Child::start(options, {});
    if (!child) return std::unexpected(child.error().message());
    desktop->compositor_child_ = std::move(*child);
    const auto socket = desktop->home_->runtime() / "wayland-kestrin";
    auto path = wait_for_path(*desktop->compositor_child_, "mutter", [&] {
      std::error_code ec;
      return std::filesystem::is_socket(socket, ec) ? socket.string() : std::string();
    });
    if (!path) return std::unexpected(path.error());
    desktop->wayland_display_ = *path;
  } else {
    auto user = test_user();
    if (!user) return std::unexpected(user.error());
    std::string folder = "/tmp/kestrin-sway-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return std::unexpected("mkdtemp failed");
    desktop->sway_runtime_ = folder;
    if (::chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0)
      return std::unexpected("the sway runtime folder could not be given to " + std::string(kWaylandTestUser));
    const auto config = desktop->sway_runtime_ / "config";
    {
      std::ofstream out(config);
      out << "xwayland disable\noutput HEADLESS-1 resolution " << size << "\n";
    }
    ::chmod(config.c_str(), 0644);
    options.program = "/usr/bin/setpriv";
    options.args = {"--reuid=" + std::to_string(user->pw_uid),
                    "--regid=" + std::to_string(user->pw_gid),
                    "--clear-groups",
                    "/usr/bin/sway",
                    "-c",
                    config.string()};
    options.env = {{"XDG_RUNTIME_DIR", folder},   {"HOME", folder},
                   {"WLR_BACKENDS", "headless"},  {"WLR_RENDERER", "pixman"},
                   {"WLR_HEADLESS_OUTPUTS", "1"}, {"WLR_LIBINPUT_NO_DEVICES", "1"}};
    options.unset_env.insert(options.unset_env.end(), {"DBUS_SESSION_BUS_ADDRESS", "SWAYSOCK", "I3SOCK"});
    auto child = Child::start(options, {});
    if (!child) return std::unexpected(child.error().message());
    desktop->compositor_child_ = std::move(*child);
    auto path = wait_for_path(*desktop->compositor_child_, "sway",
                              [&] { return socket_in(desktop->sway_runtime_, std::regex("wayland-[0-9]+")); });
    if (!path) return std::unexpected(path.error());
    desktop->wayland_display_ = *path;
    auto ipc = wait_for_path(*desktop->compositor_child_, "sway's IPC",
                             [&] { return socket_in(desktop->sway_runtime_, std::regex("sway-ipc\\..*\\.sock")); });
    if (!ipc) return std::unexpected(ipc.error());
    desktop->sway_socket_ = *ipc;
  }

  auto a11y = desktop->dbus_->accessibility_bus(env);
  if (!a11y) return std::unexpected(a11y.error());
  desktop->accessibility_address_ = *a11y;

  ChildOptions helper;
  helper.program = "/usr/bin/python3";
  helper.args = {PLATFORM_TESTING_WAYLAND_FOCUS, compositor == Compositor::mutter ? "mutter" : "sway"};
  if (compositor == Compositor::sway) helper.args.push_back(desktop->sway_socket_);
  helper.env = desktop->env();
  helper.unset_env = {"DISPLAY", "PYTHONPATH", "PYTHONHOME"};
  helper.stdin_mode = StreamMode::pipe;
  helper.die_with_parent = true;
  auto lines = std::make_shared<LineQueue>();
  auto started = start_and_read_line(helper, "the focus helper", lines);
  if (!started) return std::unexpected(started.error());
  desktop->focus_helper_ = std::move(started->first);
  desktop->focus_lines_ = lines;
  return desktop;
}

WaylandDesktop::~WaylandDesktop() {
  pointer_.reset();
  focus_helper_.reset();
  while (!portal_.empty()) portal_.pop_back();
  compositor_child_.reset();
  dbus_.reset();
  home_.reset();
  if (!sway_runtime_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(sway_runtime_, ec);
  }
}

Env WaylandDesktop::env() const {
  Env env = home_->env();
  env.emplace_back("WAYLAND_DISPLAY", wayland_display_);
  env.emplace_back("XDG_SESSION_TYPE", "wayland");
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", dbus_->address());
  if (!accessibility_address_.empty()) env.emplace_back("AT_SPI_BUS_ADDRESS", accessibility_address_);
  if (!sway_socket_.empty()) env.emplace_back("SWAYSOCK", sway_socket_);
  if (!portal_.empty()) env.emplace_back("XDG_CURRENT_DESKTOP", "GNOME");
  return env;
}

std::expected<std::unique_ptr<Child>, std::string> WaylandDesktop::launch(const std::string& program,
                                                                          const std::vector<std::string>& args,
                                                                          const Env& extra) const {
  ChildOptions options;
  options.program = program;
  options.args = args;
  options.env = env();
  options.env.emplace_back("GDK_BACKEND", "wayland");
  options.env.insert(options.env.end(), extra.begin(), extra.end());
  options.unset_env = unset_env();
  options.unset_env.insert(options.unset_env.end(), {"NO_AT_BRIDGE", "GTK_MODULES"});
  options.stdout_mode = StreamMode::null;
  options.stderr_mode = StreamMode::null;
  options.die_with_parent = true;
  auto child = Child::start(options, {});
  if (!child) return std::unexpected(child.error().message());
  return std::move(*child);
}

std::expected<std::string, std::string> WaylandDesktop::ask_helper(const std::string& line) {
  auto lines = std::static_pointer_cast<LineQueue>(focus_lines_);
  if (auto written = focus_helper_->write_stdin(line + "\n"); !written)
    return std::unexpected(written.error().message());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  std::unique_lock lock(lines->mutex);
  while (lines->lines.empty()) {
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected("the focus helper did not answer: " + lines->errors);
    lines->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  std::string answer = std::move(lines->lines.front());
  lines->lines.pop_front();
  return answer;
}

std::expected<void, std::string> WaylandDesktop::focus(const std::string& title) {
  auto answer = ask_helper("focus " + title);
  if (!answer) return std::unexpected(answer.error());
  if (*answer == "focused") return {};
  return std::unexpected(*answer);
}

std::expected<void, std::string> WaylandDesktop::move_pointer(int x, int y) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_)
    return std::unexpected(fmt::format("{},{} is outside the {}x{} output", x, y, width_, height_));
  if (compositor_ == Compositor::mutter) {
    auto answer = ask_helper(fmt::format("pointer {} {}", x, y));
    if (!answer) return std::unexpected(answer.error());
    if (*answer == "moved") return {};
    return std::unexpected(*answer);
  }
  if (!pointer_) {
    auto pointer = VirtualPointer::connect(wayland_display_);
    if (!pointer) return std::unexpected(pointer.error());
    pointer_ = std::move(*pointer);
  }
  return pointer_->move(x, y, width_, height_);
}

std::optional<std::string> WaylandDesktop::portal_ended() {
  for (std::size_t i = 0; i < portal_.size(); ++i)
    if (const auto status = portal_[i]->try_wait())
      return fmt::format("{} ended ({}) while the question was answered", portal_names_[i], status->describe());
  return std::nullopt;
}

std::expected<void, std::string> WaylandDesktop::share_screen() {
  auto answer = ask_helper("share");
  if (!answer) return std::unexpected(answer.error());
  // A question whose program died went without an answer.
  if (auto ended = portal_ended()) return std::unexpected(*ended);
  if (*answer == "shared") return {};
  return std::unexpected(*answer);
}

std::expected<void, std::string> WaylandDesktop::decline_screen() {
  auto answer = ask_helper("decline");
  if (!answer) return std::unexpected(answer.error());
  if (auto ended = portal_ended()) return std::unexpected(*ended);
  if (*answer == "declined") return {};
  return std::unexpected(*answer);
}

std::expected<void, std::string> WaylandDesktop::start_screencast_portal() {
  if (compositor_ != Compositor::mutter) return std::unexpected("the GNOME portal backend needs mutter");
  if (!portal_.empty()) return {};
  Env env = this->env();
  env.emplace_back("XDG_CURRENT_DESKTOP", "GNOME");
  const auto start = [&](const std::string& program,
                         std::vector<std::string> args) -> std::expected<void, std::string> {
    ChildOptions options;
    options.program = program;
    options.args = std::move(args);
    options.env = env;
    options.unset_env = unset_env();
    options.stdout_mode = StreamMode::null;
    options.stderr_mode = StreamMode::null;
    options.die_with_parent = true;
    auto child = Child::start(options, {});
    if (!child) return std::unexpected(program + ": " + child.error().message());
    portal_.push_back(std::move(*child));
    portal_names_.push_back(program);
    return {};
  };
  // Waits until the bus name is owned by the child just started, known by
  // its connection's process id, or that child ended. Any owner will not
  // do: one the bus started by itself for an early caller, without this
  // desktop's variables, is not the portal this desktop runs, and ours
  // would replace it while the test speaks to it.
  const auto owned = [&](const std::string& name) -> std::expected<void, std::string> {
    Child& ours = *portal_.back();
    ChildOptions options;
    options.program = "/usr/bin/dbus-send";
    options.args = {"--session",
                    "--dest=org.freedesktop.DBus",
                    "--print-reply=literal",
                    "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.GetConnectionUnixProcessID",
                    "string:" + name};
    options.env = env;
    std::string seen = "none";
    auto path = wait_for_path(ours, name, [&] {
      auto run = run_child(options, RunOptions{.time_limit = std::chrono::milliseconds(20000)});
      // "   uint32 <pid>" once the name has an owner; an error before.
      if (!run || !run->status.success()) return std::string();
      const std::string reply = trim(run->out);
      const auto digits = reply.find_last_not_of("0123456789");
      seen = digits == std::string::npos ? reply : reply.substr(digits + 1);
      return seen == std::to_string(ours.pid()) ? name : std::string();
    });
    if (!path)
      return std::unexpected(fmt::format("{} (owned by process {}, ours is {})", path.error(), seen, ours.pid()));
    return {};
  };
  if (auto s = start("/usr/bin/pipewire", {}); !s) return s;
  const auto socket = home_->runtime() / "pipewire-0";
  auto pipewire = wait_for_path(*portal_.back(), "pipewire", [&] {
    std::error_code ec;
    return std::filesystem::is_socket(socket, ec) ? socket.string() : std::string();
  });
  if (!pipewire) return std::unexpected(pipewire.error());
  // The session manager grants the portal's clients their streams.
  if (auto s = start("/usr/bin/wireplumber", {}); !s) return s;
  ChildOptions clients;
  clients.program = "/usr/bin/pw-dump";
  clients.env = env;
  auto manager = wait_for_path(*portal_.back(), "wireplumber", [&] {
    auto run = run_child(clients, RunOptions{.time_limit = std::chrono::milliseconds(20000)});
    return run && run->out.find("\"application.name\": \"WirePlumber\"") != std::string::npos ? "ready" : std::string();
  });
  if (!manager) return std::unexpected(manager.error());
  if (auto s = start("/usr/libexec/xdg-desktop-portal-gnome", {"--replace"}); !s) return s;
  if (auto s = owned("org.freedesktop.impl.portal.desktop.gnome"); !s) return s;
  if (auto s = start("/usr/libexec/xdg-desktop-portal", {"--replace"}); !s) return s;
  return owned("org.freedesktop.portal.Desktop");
}

}  // namespace platform::testing
