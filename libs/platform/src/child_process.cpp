#include "platform/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>

#include "support/fd.hpp"

extern char** environ;

namespace platform {

namespace {

using support::UniqueFd;
using Clock = std::chrono::steady_clock;

// waitid's id type for a pidfd (Linux 5.4); glibc 2.36 does not name it.
constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Writes without letting SIGPIPE reach this program when the reader is gone:
// the signal is blocked for the write and a SIGPIPE it raised is taken back.
ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const ssize_t written = ::write(fd, data, size);
  const int err = errno;
  if (written < 0 && err == EPIPE && !was_pending) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return written;
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// Everything the child needs, prepared before the clone: after it, the child
// of a threaded program may only make async-signal-safe calls.
struct SpawnPlan {
  std::string path;
  std::vector<std::string> arg_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string working_dir;
  std::array<int, 3> fds{-1, -1, -1};  // for 0, 1, 2; -1: keep this program's
  bool die_with_parent = false;
  pid_t parent = 0;
};

struct ChildFailure {
  int stage;
  int error;
};
enum Stage : int { kStageExec = 1, kStageChdir = 2, kStageParent = 3, kStageSetup = 4 };

[[noreturn]] void child_fail(int report_fd, int stage) {
  const ChildFailure failure{stage, errno};
  (void)!::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the new process. Nothing here allocates or takes a lock.
[[noreturn]] void child_main(const SpawnPlan& plan, int report_fd) {
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, kStageSetup);
    // The parent may have ended before the request took hold.
    if (::getppid() != plan.parent) {
      errno = ESRCH;
      child_fail(report_fd, kStageParent);
    }
  }
  if (::setpgid(0, 0) != 0) child_fail(report_fd, kStageSetup);

  // Default dispositions first, then an empty mask, so that no signal that
  // was pending or blocked in the starting thread runs one of our handlers
  // here. Ignored signals would otherwise stay ignored across exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl,
                nullptr);  // fails harmlessly for the C library's own signals
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // Move sources out of 0..2 first, so that placing one cannot overwrite
  // another.
  std::array<int, 3> fds = plan.fds;
  for (int& fd : fds) {
    if (fd >= 0 && fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) child_fail(report_fd, kStageSetup);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0 && ::dup2(fds[target], target) < 0) child_fail(report_fd, kStageSetup);
  }
  if (!plan.working_dir.empty() && ::chdir(plan.working_dir.c_str()) != 0) child_fail(report_fd, kStageChdir);
  // Nothing of ours but the three streams reaches the program.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  child_fail(report_fd, kStageExec);
}

// The thread every child is started from. It is never ended: a child asked
// to die with its parent is tied to the thread that started it.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: lives as long as the program
    return *spawner;
  }

  // Runs `job` on the spawner thread and waits for it.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++submitted_;
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return finished_ >= ticket; });
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    // Every signal stays blocked on this thread: none of the program's
    // handlers runs here, and a new child starts with all of them blocked,
    // so none of the parent's handlers can run in it before it has put back
    // the default dispositions.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      const auto* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job)();
      lock.lock();
      ++finished_;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<const std::function<void()>*> jobs_;
  std::uint64_t submitted_ = 0;
  std::uint64_t finished_ = 0;
};

// clone3 with a pidfd; the older clone call where clone3 is filtered out
// (some container sandboxes answer ENOSYS for it).
pid_t clone_with_pidfd(int* pidfd) {
  // No exit signal: this program gets no SIGCHLD for the child, and a
  // waitpid(-1) elsewhere in the program cannot reap it from under us.
  struct clone_args args {};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uint64_t>(pidfd);
  args.exit_signal = 0;
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid < 0 && errno == ENOSYS) pid = ::syscall(SYS_clone, CLONE_PIDFD, nullptr, pidfd, nullptr, nullptr);
  return static_cast<pid_t>(pid);
}

std::unexpected<ChildError> child_error(ChildError::Kind kind, const ChildOptions& options, std::string reason) {
  return std::unexpected(ChildError{kind, options.program.string(), std::move(reason)});
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct Started {
  pid_t pid = 0;
  UniqueFd pidfd;
  UniqueFd stdin_fd;   // our end, when stdin is a pipe
  UniqueFd stdout_fd;  // our end, when stdout is a pipe
  UniqueFd stderr_fd;
};

std::vector<std::string> build_environment(const ChildOptions& options) {
  std::vector<std::string> env;
  auto replaced = [&](std::string_view entry) {
    const auto name = entry.substr(0, entry.find('='));
    for (const auto& [key, value] : options.env)
      if (key == name) return true;
    for (const auto& key : options.unset_env)
      if (key == name) return true;
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!replaced(*e)) env.emplace_back(*e);
  for (const auto& [key, value] : options.env) env.push_back(key + "=" + value);
  return env;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

std::expected<Started, ChildError> spawn(const ChildOptions& options, bool stdin_pipe) {
  SpawnPlan plan;
  plan.env_storage = build_environment(options);
  const auto path_list = env_value(plan.env_storage, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  const auto resolved = find_program(options.program, path_list);
  if (!resolved) return child_error(ChildError::Kind::not_found, options, "no such program");
  plan.path = resolved->string();
  plan.arg_storage.push_back(options.argv0.empty() ? options.program.string() : options.argv0);
  plan.arg_storage.insert(plan.arg_storage.end(), options.args.begin(), options.args.end());
  for (auto& arg : plan.arg_storage) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  for (auto& entry : plan.env_storage) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  plan.working_dir = options.working_dir.string();
  plan.die_with_parent = options.die_with_parent;
  plan.parent = ::getpid();

  Started started;
  UniqueFd null_fd;
  std::array<UniqueFd, 3> child_ends;  // closed here once the child has them
  const std::array<StreamMode, 3> modes = {stdin_pipe ? StreamMode::pipe : options.stdin_mode, options.stdout_mode,
                                           options.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case StreamMode::inherit: break;
      case StreamMode::null:
        if (!null_fd) {
          null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_fd) return child_error(ChildError::Kind::io, options, std::strerror(errno));
        }
        plan.fds[i] = null_fd.get();
        break;
      case StreamMode::pipe: {
        auto p = make_pipe();
        if (!p) return child_error(ChildError::Kind::io, options, std::strerror(errno));
        if (i == 0) {
          plan.fds[0] = p->read.get();
          child_ends[0] = std::move(p->read);
          started.stdin_fd = std::move(p->write);
        } else {
          plan.fds[i] = p->write.get();
          child_ends[i] = std::move(p->write);
          (i == 1 ? started.stdout_fd : started.stderr_fd) = std::move(p->read);
        }
        break;
      }
    }
  }
  auto report = make_pipe();
  if (!report) return child_error(ChildError::Kind::io, options, std::strerror(errno));

  pid_t pid = -1;
  int pidfd = -1;
  int clone_errno = 0;
  const int report_fd = report->write.get();
  Spawner::instance().run([&] {
    pid = clone_with_pidfd(&pidfd);
    if (pid == 0) child_main(plan, report_fd);
    clone_errno = errno;
  });
  if (pid < 0) return child_error(ChildError::Kind::start_failed, options, std::strerror(clone_errno));
  started.pid = pid;
  started.pidfd.reset(pidfd);
  report->write.reset();
  for (auto& end : child_ends) end.reset();

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report->read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    // The child never became the program: reap it and say why.
    siginfo_t info{};
    ::waitid(kPidfdIdType, static_cast<id_t>(started.pidfd.get()), &info, WEXITED | __WALL);
    const auto kind = failure.stage == kStageExec && (failure.error == ENOENT || failure.error == EACCES ||
                                                      failure.error == ENOEXEC || failure.error == ENOTDIR)
                          ? ChildError::Kind::not_found
                          : ChildError::Kind::start_failed;
    std::string reason = std::strerror(failure.error);
    if (failure.stage == kStageChdir) reason = "cannot enter " + plan.working_dir + ": " + reason;
    if (failure.stage == kStageParent) reason = "this program was ending";
    return child_error(kind, options, std::move(reason));
  }
  return started;
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Splits a stream into lines for a handler; cuts lines at the limit.
class LineSplitter {
 public:
  LineSplitter(LineHandler handler, std::size_t max_line) : handler_(std::move(handler)), max_(max_line) {}
  void feed(std::string_view data) {
    while (!data.empty()) {
      const auto nl = data.find('\n');
      const auto piece = data.substr(0, nl);
      if (!skipping_) {
        const std::size_t room = max_ - std::min(max_, line_.size());
        line_.append(piece.substr(0, room));
        if (piece.size() > room) skipping_ = true;  // the rest of this line is dropped
      }
      if (nl == std::string_view::npos) return;
      emit();
      data.remove_prefix(nl + 1);
    }
  }
  void finish() {
    if (!line_.empty() || skipping_) emit();
  }

 private:
  void emit() {
    if (handler_) handler_(line_);
    line_.clear();
    skipping_ = false;
  }
  LineHandler handler_;
  std::size_t max_;
  std::string line_;
  bool skipping_ = false;
};

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) return fmt::format("killed by signal {} ({})", *signal, ::strsignal(*signal));
  return "unknown status";
}

std::string ChildError::message() const {
  return fmt::format("could not start {}: {}", program, reason);
}

std::optional<std::filesystem::path> find_program(const std::filesystem::path& program, std::string_view path_list) {
  const std::string text = program.string();
  if (text.empty()) return std::nullopt;
  if (text.find('/') != std::string::npos) return program;
  while (true) {
    const auto colon = path_list.find(':');
    std::string dir(path_list.substr(0, colon));
    if (dir.empty()) dir = ".";  // an empty PATH entry is the working folder
    const auto candidate = std::filesystem::path(dir) / text;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

std::expected<RunResult, ChildError> run_child(const ChildOptions& options, const RunOptions& run) {
  if (run.cancel && run.cancel()) {
    RunResult never_started;
    never_started.cancelled = true;
    return never_started;
  }
  auto started = spawn(options, run.input.has_value());
  if (!started) return std::unexpected(started.error());

  RunResult result;
  const auto start = Clock::now();
  const std::optional<Clock::time_point> deadline =
      run.time_limit ? std::optional(start + *run.time_limit) : std::nullopt;
  std::optional<Clock::time_point> drain_deadline;
  std::string_view input = run.input ? std::string_view(*run.input) : std::string_view{};
  UniqueFd in = std::move(started->stdin_fd);
  if (in && input.empty()) in.reset();
  if (in) set_nonblocking(in.get());
  UniqueFd out = std::move(started->stdout_fd);
  UniqueFd err = std::move(started->stderr_fd);
  bool exited = false;
  std::array<char, 65536> buffer;
  auto next_cancel_check = start + run.cancel_poll;
  auto signal_group = [&](int sig) {
    ::kill(-started->pid, sig);
    pidfd_send_signal(started->pidfd.get(), sig);  // also when it left its group
  };

  // Reads once; answers the bytes read (0 at the end or when nothing is there).
  auto drain = [&](UniqueFd& fd, std::string& into, std::size_t limit, bool& truncated) -> ssize_t {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno != EINTR && errno != EAGAIN) fd.reset();
      return 0;
    }
    if (got == 0) {
      fd.reset();
      return 0;
    }
    const std::size_t room = limit - std::min(limit, into.size());
    const std::size_t take = std::min(room, static_cast<std::size_t>(got));
    into.append(buffer.data(), take);
    if (take < static_cast<std::size_t>(got)) truncated = true;
    return got;
  };

  while (out || err || !exited) {
    std::array<pollfd, 4> polls{};
    nfds_t count = 0;
    auto add = [&](int fd, short events) {
      polls[count] = pollfd{fd, events, 0};
      return static_cast<int>(count++);
    };
    const int out_at = out ? add(out.get(), POLLIN) : -1;
    const int err_at = err ? add(err.get(), POLLIN) : -1;
    const int in_at = in ? add(in.get(), POLLOUT) : -1;
    const int exit_at = !exited ? add(started->pidfd.get(), POLLIN) : -1;

    std::optional<Clock::time_point> until = deadline;
    if (drain_deadline && (!until || *drain_deadline < *until)) until = drain_deadline;
    if (run.cancel && !exited && (!until || next_cancel_check < *until)) until = next_cancel_check;
    int timeout = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    const int ready = ::poll(polls.data(), count, timeout);
    if (ready < 0 && errno != EINTR) {
      const std::string reason = std::strerror(errno);
      if (!exited) {
        // Nothing of the child may outlive the failed run.
        ::kill(-started->pid, SIGKILL);
        siginfo_t info{};
        ::waitid(kPidfdIdType, static_cast<id_t>(started->pidfd.get()), &info, WEXITED | __WALL);
      }
      return child_error(ChildError::Kind::io, options, reason);
    }

    const bool time_up = deadline && Clock::now() >= *deadline;
    bool cancelled = false;
    if (run.cancel && !exited && (time_up || ready == 0 || Clock::now() >= next_cancel_check)) {
      next_cancel_check = Clock::now() + run.cancel_poll;
      cancelled = run.cancel();
    }
    if ((time_up || cancelled) && !exited) {
      // The whole group goes, grandchildren included: at once when time is
      // up, asked first when cancelled. The leader is not yet reaped, so its
      // group id is still its own.
      if (cancelled) {
        result.cancelled = true;
        signal_group(SIGTERM);
        pollfd p{started->pidfd.get(), POLLIN, 0};
        const auto grace = static_cast<int>(std::clamp<long long>(run.term_grace.count(), 0, 1 << 30));
        if (::poll(&p, 1, grace) != 1) signal_group(SIGKILL);
      } else {
        result.timed_out = true;
        signal_group(SIGKILL);
      }
      siginfo_t info{};
      ::waitid(kPidfdIdType, static_cast<id_t>(started->pidfd.get()), &info, WEXITED | __WALL);
      result.status = status_of(info);
      exited = true;
      // What is already in the pipes is kept; nothing more is waited for.
      for (auto* fd : {&out, &err}) {
        if (!*fd) continue;
        set_nonblocking(fd->get());
        auto& into = fd == &out ? result.out : result.err;
        auto& cut = fd == &out ? result.out_truncated : result.err_truncated;
        const auto limit = fd == &out ? run.stdout_limit : run.stderr_limit;
        while (*fd && drain(*fd, into, limit, cut) > 0) {
        }
      }
      break;
    }
    if (drain_deadline && Clock::now() >= *drain_deadline) break;  // a grandchild holds the pipes
    if (ready <= 0) continue;

    if (out_at >= 0 && (polls[out_at].revents & (POLLIN | POLLHUP | POLLERR)))
      drain(out, result.out, run.stdout_limit, result.out_truncated);
    if (err_at >= 0 && (polls[err_at].revents & (POLLIN | POLLHUP | POLLERR)))
      drain(err, result.err, run.stderr_limit, result.err_truncated);
    if (in_at >= 0 && polls[in_at].revents != 0) {
      const ssize_t wrote = write_no_sigpipe(in.get(), input.data(), input.size());
      if (wrote > 0) input.remove_prefix(static_cast<std::size_t>(wrote));
      // A child that stops reading early just does not get the rest.
      if ((wrote < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) in.reset();
    }
    if (exit_at >= 0 && (polls[exit_at].revents & POLLIN)) {
      siginfo_t info{};
      if (::waitid(kPidfdIdType, static_cast<id_t>(started->pidfd.get()), &info, WEXITED | WNOHANG | __WALL) == 0 &&
          info.si_pid != 0) {
        result.status = status_of(info);
        exited = true;
        in.reset();
        auto drain_until = Clock::now() + run.drain_after_exit;
        if (deadline && *deadline < drain_until) drain_until = *deadline;
        drain_deadline = drain_until;
      }
    }
  }
  return result;
}

// ---------------------------------------------------------------------------

struct Child::Impl {
  pid_t pid = 0;
  std::mutex mutex;  // guards pidfd use against reaping, and status
  UniqueFd pidfd;
  std::optional<ExitStatus> status;

  std::mutex stdin_mutex;
  UniqueFd stdin_fd;

  UniqueFd wake;  // eventfd: tells the reader thread to stop
  std::thread reader;
  std::mutex output_mutex;
  std::condition_variable output_cv;
  bool output_done = false;

  // Reaps when the child has ended; the caller holds `mutex`.
  bool reap_locked(bool block) {
    if (status) return true;
    siginfo_t info{};
    const int flags = WEXITED | __WALL | (block ? 0 : WNOHANG);
    int rc;
    do {
      rc = ::waitid(kPidfdIdType, static_cast<id_t>(pidfd.get()), &info, flags);
    } while (rc < 0 && errno == EINTR);
    if (rc != 0 || info.si_pid == 0) return false;
    status = status_of(info);
    return true;
  }

  void read_output(UniqueFd out, UniqueFd err, LineHandlers handlers) {
    LineSplitter out_lines(std::move(handlers.out), handlers.max_line);
    LineSplitter err_lines(std::move(handlers.err), handlers.max_line);
    std::array<char, 65536> buffer;
    while (out || err) {
      std::array<pollfd, 3> polls{};
      nfds_t count = 0;
      polls[count++] = pollfd{wake.get(), POLLIN, 0};
      const int out_at = out ? static_cast<int>(count++) : -1;
      if (out_at >= 0) polls[out_at] = pollfd{out.get(), POLLIN, 0};
      const int err_at = err ? static_cast<int>(count++) : -1;
      if (err_at >= 0) polls[err_at] = pollfd{err.get(), POLLIN, 0};
      if (::poll(polls.data(), count, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (polls[0].revents != 0) break;
      for (auto [at, fd, lines] : {std::tuple{out_at, &out, &out_lines}, std::tuple{err_at, &err, &err_lines}}) {
        if (at < 0 || polls[at].revents == 0) continue;
        const ssize_t got = ::read(fd->get(), buffer.data(), buffer.size());
        if (got > 0) {
          lines->feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          lines->finish();
          fd->reset();
        }
      }
    }
    std::lock_guard lock(output_mutex);
    output_done = true;
    output_cv.notify_all();
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), pid_(impl_->pid) {}

std::expected<std::unique_ptr<Child>, ChildError> Child::start(const ChildOptions& options, LineHandlers handlers) {
  auto started = spawn(options, false);
  if (!started) return std::unexpected(started.error());
  auto impl = std::make_unique<Impl>();
  impl->pid = started->pid;
  impl->pidfd = std::move(started->pidfd);
  impl->stdin_fd = std::move(started->stdin_fd);
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!impl->wake) {
    // Without a way to stop the reader it cannot be started; nothing of the
    // child may outlive this failure.
    ::kill(-impl->pid, SIGKILL);
    std::lock_guard lock(impl->mutex);
    impl->reap_locked(true);
    return child_error(ChildError::Kind::io, options, std::strerror(errno));
  }
  if (started->stdout_fd || started->stderr_fd) {
    impl->reader = std::thread(&Impl::read_output, impl.get(), std::move(started->stdout_fd),
                               std::move(started->stderr_fd), std::move(handlers));
  } else {
    impl->output_done = true;
  }
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

Child::~Child() {
  kill_group();
  close_stdin();
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->reader.joinable()) impl_->reader.join();
}

std::expected<void, ChildError> Child::write_stdin(std::string_view data) {
  std::lock_guard lock(impl_->stdin_mutex);
  auto failed = [&](std::string reason) {
    return std::unexpected(ChildError{ChildError::Kind::io, std::to_string(pid_), std::move(reason)});
  };
  if (!impl_->stdin_fd) return failed("its standard input is closed");
  while (!data.empty()) {
    const ssize_t wrote = write_no_sigpipe(impl_->stdin_fd.get(), data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return failed(std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

void Child::close_stdin() {
  std::lock_guard lock(impl_->stdin_mutex);
  impl_->stdin_fd.reset();
}

bool Child::signal(int sig) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->reap_locked(false)) return false;
  return pidfd_send_signal(impl_->pidfd.get(), sig) == 0;
}

bool Child::signal_group(int sig) {
  std::lock_guard lock(impl_->mutex);
  // Not reaped: the group id is still the child's own pid.
  if (impl_->reap_locked(false)) return false;
  return ::kill(-pid_, sig) == 0;
}

ExitStatus Child::kill_group() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->reap_locked(false)) {
      // Not reaped: the group id is still the child's own pid.
      ::kill(-pid_, SIGKILL);
      pidfd_send_signal(impl_->pidfd.get(), SIGKILL);
    }
  }
  return wait();
}

ExitStatus Child::wait() {
  for (;;) {
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->reap_locked(false)) return *impl_->status;
    }
    // Waits without the lock, so signal() and try_wait() still answer.
    pollfd p{impl_->pidfd.get(), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->reap_locked(false)) return impl_->status;
  return std::nullopt;
}

void Child::wait_for_output() {
  std::unique_lock lock(impl_->output_mutex);
  impl_->output_cv.wait(lock, [&] { return impl_->output_done; });
}

}  // namespace platform
