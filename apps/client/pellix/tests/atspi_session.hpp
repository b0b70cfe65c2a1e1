// A private desktop for the AT-SPI tests: an Xvfb display (it picks a free
// number through -displayfd) and GTK test windows, on the session bus that
// the test runs under (dbus-run-session starts one, and the accessibility
// bus is activated on it). With CI=true a missing piece fails the test; it
// never skips there.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace pellix::testing {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A child process killed (SIGTERM, then waited for) when the object goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv` with its standard output on a pipe this object reads and,
  // when `fd3` is set, a second pipe on descriptor 3.
  bool start(const std::vector<std::string>& argv, bool fd3 = false) {
    int out[2];
    int extra[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (fd3 && pipe2(extra, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (fd3) posix_spawn_file_actions_adddup2(&actions, extra[1], 3);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (fd3) ::close(extra[1]);
    out_ = out[0];
    fd3_ = extra[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Reads one line from standard output (or descriptor 3) within `limit`.
  std::string read_line(std::chrono::milliseconds limit, bool from_fd3 = false) {
    const int fd = from_fd3 ? fd3_ : out_;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
      char c = 0;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    if (fd3_ >= 0) ::close(fd3_);
    out_ = fd3_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int fd3_ = -1;
};

// Starts Xvfb and sets DISPLAY; answers what is missing, or the empty text.
inline std::string start_display(Child& xvfb) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return "no session bus (run under dbus-run-session)";
  if (!std::filesystem::exists("/usr/bin/Xvfb")) return "Xvfb is missing (scripts/setup installs xvfb)";
  if (!xvfb.start({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, true))
    return "Xvfb did not start";
  const std::string display = xvfb.read_line(std::chrono::seconds(20), true);
  if (display.empty()) return "Xvfb named no display";
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  return {};
}

// Starts the GTK test window and waits until it says it is shown.
inline bool start_window(Child& window, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", PELLIX_ATSPI_DIR "/test_window.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!window.start(argv)) return false;
  return window.read_line(std::chrono::seconds(30)) == "ready";
}

}  // namespace pellix::testing
