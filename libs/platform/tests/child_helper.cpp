// A small program the platform tests run as a child: each mode plays one
// kind of child (a flood of output, a sleeper with a grandchild, a reporter
// of its own starting state, ...).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/child_process.hpp"

namespace {

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

void write_pid_file(const char* path, pid_t pid) {
  const std::string tmp = std::string(path) + ".tmp";
  std::ofstream(tmp) << pid << "\n";
  std::rename(tmp.c_str(), path);  // whole or not at all for the reader
}

int flood(std::size_t out, std::size_t err) {
  const std::string chunk(4096, 'o');
  const std::string err_chunk(4096, 'e');
  while (out > 0 || err > 0) {
    const std::size_t o = std::min(out, chunk.size());
    const std::size_t e = std::min(err, err_chunk.size());
    if (o > 0) write_all(1, chunk.substr(0, o));
    if (e > 0) write_all(2, err_chunk.substr(0, e));
    out -= o;
    err -= e;
  }
  return 0;
}

// Reports what it started with: signal state, process group, environment,
// working folder and open descriptors.
int report() {
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) std::cout << line << "\n";
  }
  std::cout << "pid=" << ::getpid() << "\npgid=" << ::getpgrp() << "\n";
  const char* var = std::getenv("KESTRIN_TEST_VAR");
  std::cout << "var=" << (var ? var : "(unset)") << "\n";
  const char* gone = std::getenv("KESTRIN_TEST_GONE");
  std::cout << "gone=" << (gone ? gone : "(unset)") << "\n";
  std::cout << "cwd=" << std::filesystem::current_path().string() << "\n";
  std::cout << "fds=";
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) std::cout << fd << ",";
  std::cout << "\n";
  return 0;
}

int echo_lines() {
  for (std::string line; std::getline(std::cin, line);) std::cout << "got:" << line << std::endl;
  return 0;
}

// Sleeps with a grandchild in its group; the grandchild's pid goes to `file`.
int grandchild(const char* file) {
  const pid_t pid = ::fork();
  if (pid == 0) sleep_forever();
  write_pid_file(file, pid);
  sleep_forever();
}

// Starts a sleeping child through the runner, writes its pid to `file` and
// ends; with "die" the child was asked to die with this program.
int parent_of(const char* self, const char* file, bool die) {
  platform::ChildOptions options;
  options.program = self;
  options.args = {"sleep"};
  options.stdout_mode = platform::StreamMode::null;
  options.stderr_mode = platform::StreamMode::null;
  options.die_with_parent = die;
  auto child = platform::Child::start(options);
  if (!child) return 4;
  write_pid_file(file, (*child)->pid());
  // Ends without the runner's clean-up, as a crash would.
  std::fflush(nullptr);
  ::_exit(0);
}

// In a new pid namespace, as its first process: a reaped child's pid is
// handed to the next child, and the old handle must not reach the new one.
int pid_namespace_reuse(const char* self) {
  auto start = [&](const char* mode) {
    platform::ChildOptions options;
    options.program = self;
    options.args = {mode};
    options.stdout_mode = platform::StreamMode::null;
    options.stderr_mode = platform::StreamMode::inherit;
    return platform::Child::start(options);
  };
  auto first = start("exit0");
  if (!first) return 20;
  const pid_t old_pid = (*first)->pid();
  if (!(*first)->wait().success()) return 21;
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << (old_pid - 1);
    if (!last.flush()) {
      std::cerr << "cannot write ns_last_pid\n";
      return 22;
    }
  }
  auto second = start("sleep");
  if (!second) return 23;
  if ((*second)->pid() != old_pid) {
    std::cerr << "the new child got pid " << (*second)->pid() << ", not " << old_pid << "\n";
    return 24;
  }
  if ((*first)->signal(SIGKILL)) {
    std::cerr << "the old handle reported a signal delivered\n";
    return 25;
  }
  (*first)->kill_group();  // the old group id is now the new child's
  // The new child must still be alive to be ended by this SIGTERM; a kill
  // through the old handle would have ended it with SIGKILL already.
  if (!(*second)->signal(SIGTERM)) return 26;
  const auto status = (*second)->wait();
  if (status.signal != SIGTERM) {
    std::cerr << "the new child ended with " << status.describe() << "\n";
    return 27;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (mode == "flood" && argc == 4) return flood(std::stoul(argv[2]), std::stoul(argv[3]));
  if (mode == "report") return report();
  if (mode == "echo-lines") return echo_lines();
  if (mode == "exit0") return 0;
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "sleep") sleep_forever();
  if (mode == "ignore-term" && argc == 3) {
    ::signal(SIGTERM, SIG_IGN);
    write_pid_file(argv[2], ::getpid());
    sleep_forever();
  }
  if (mode == "grandchild" && argc == 3) return grandchild(argv[2]);
  if (mode == "parent-dying" && argc == 3) return parent_of(self.c_str(), argv[2], true);
  if (mode == "parent-leaving" && argc == 3) return parent_of(self.c_str(), argv[2], false);
  if (mode == "pidns-reuse") {
    if (::unshare(CLONE_NEWPID) != 0) {
      std::perror("unshare");
      return 30;
    }
    const pid_t init = ::fork();
    if (init < 0) return 31;
    if (init == 0) ::_exit(pid_namespace_reuse(self.c_str()));
    int status = 0;
    ::waitpid(init, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 32;
  }
  std::cerr << "usage: child_helper MODE ...\n";
  return 2;
}
