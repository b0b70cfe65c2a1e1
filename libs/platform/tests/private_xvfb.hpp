// A private Xvfb on a free display for the window-server tests and
// benchmarks; stopped and its folder removed when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace platform::testing {

class PrivateXvfb {
 public:
  static constexpr const char* kPath = "/usr/bin/Xvfb";

  // `size` as Xvfb takes it, e.g. "1280x800x24". Check `display()` for
  // empty: Xvfb is missing or did not start.
  explicit PrivateXvfb(const std::string& size) {
    if (!std::filesystem::exists(kPath)) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrin-xvfb-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    // Xvfb picks a free display and writes its number to fd 3.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const std::string home = "HOME=" + dir_.string();
    const char* argv[] = {kPath, "-displayfd", "3", "-screen", "0", size.c_str(), "-nolisten", "tcp", nullptr};
    const char* envp[] = {home.c_str(), nullptr};
    const int spawned = posix_spawn(&pid_, kPath, &actions, nullptr, const_cast<char**>(argv), const_cast<char**>(envp));
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    std::string number;
    char ch = 0;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }

  ~PrivateXvfb() {
    stop();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  [[nodiscard]] const std::string& display() const { return display_; }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace platform::testing
