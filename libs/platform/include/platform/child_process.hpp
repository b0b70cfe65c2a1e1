// The one way every program starts another program.
//
// A child starts clean whatever the starting thread was doing: default
// signal dispositions and an empty signal mask, its own process group, the
// inherited environment plus the extra variables given, no descriptor of
// ours but its standard streams. Each child is held through a pidfd, so no
// signal of ours can reach another process that was given its pid after it
// was reaped, and its group is only signalled while it is not yet reaped
// (its pid, and so its group id, cannot be reused before).
//
// Children are started from one thread that lives as long as the program:
// a child asked to die with its parent (PR_SET_PDEATHSIG) would otherwise be
// killed as soon as the thread that happened to start it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // when it exited: its exit status
  std::optional<int> signal;  // when a signal ended it
  [[nodiscard]] bool success() const { return code == 0; }
  // "exit status 3", "killed by signal 9 (Killed)"
  [[nodiscard]] std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct ChildError {
  enum class Kind {
    not_found,     // no such program (or not executable)
    start_failed,  // the system refused to start it
    io,            // a pipe to or from it failed
  };
  Kind kind = Kind::start_failed;
  std::string program;
  std::string reason;
  // "could not start curl: No such file or directory"
  [[nodiscard]] std::string message() const;
};

enum class StreamMode {
  null,     // /dev/null
  inherit,  // this program's own stream
  pipe,     // a pipe to this program (captured output, or writable input)
};

struct ChildOptions {
  // A path, or a bare name looked up on the child's PATH.
  std::filesystem::path program;
  std::vector<std::string> args;  // the arguments after argv[0]
  std::string argv0;              // empty: the program as given
  // Added to the inherited environment, replacing a variable of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset_env;  // removed from the inherited environment
  std::filesystem::path working_dir;   // empty: this program's
  StreamMode stdin_mode = StreamMode::null;
  StreamMode stdout_mode = StreamMode::pipe;
  StreamMode stderr_mode = StreamMode::pipe;
  // The child is killed when this program ends, however it ends.
  bool die_with_parent = false;
};

// ---------------------------------------------------------------------------
// A child run to its end.
// ---------------------------------------------------------------------------

struct RunOptions {
  // Written to the child's standard input, which is then closed (the
  // options' stdin_mode is then taken as a pipe). None: as stdin_mode says.
  std::optional<std::string> input;
  // Output beyond these is read and dropped, so the child never blocks on a
  // full pipe; the result says that it was cut.
  std::size_t stdout_limit = 16 * 1024 * 1024;
  std::size_t stderr_limit = 1024 * 1024;
  // When it passes, the child's whole process group is killed.
  std::optional<std::chrono::milliseconds> time_limit;
  // How long output is still read after the child has exited, for a
  // grandchild that keeps the pipes open; within the time limit when set.
  std::chrono::milliseconds drain_after_exit{2000};
  // Asked before the start and then every `cancel_poll` while the child
  // runs; when it answers true the child's group is sent SIGTERM, killed
  // after `term_grace`, and the result says so.
  std::function<bool()> cancel;
  std::chrono::milliseconds cancel_poll{50};
  std::chrono::milliseconds term_grace{1000};
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool timed_out = false;
  bool cancelled = false;  // by `cancel`; a child cancelled before it started has no status
};

// Starts the child, feeds its input, reads both outputs at once and waits
// for it to end. Blocks the calling thread: never call it on a runtime worker.
std::expected<RunResult, ChildError> run_child(const ChildOptions& options, const RunOptions& run = {});

// ---------------------------------------------------------------------------
// A long-running child.
// ---------------------------------------------------------------------------

// Called on the child's reader thread with each line, without its line
// feed; a last line without one is delivered at the end of the stream. A
// line longer than the limit is cut there and the rest of it dropped.
using LineHandler = std::function<void(std::string_view line)>;

struct LineHandlers {
  LineHandler out;  // lines of standard output (when it is a pipe)
  LineHandler err;  // lines of standard error (when it is a pipe)
  std::size_t max_line = 1024 * 1024;
};

class Child {
 public:
  // Starts the child. Output streams set to `pipe` are read on a thread of
  // the child's own and handed line by line to `handlers`.
  static std::expected<std::unique_ptr<Child>, ChildError> start(const ChildOptions& options,
                                                                 LineHandlers handlers = {});
  // Kills the child's group when it still runs, reaps it, and stops reading.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Writes all of `data` to the child's standard input (a pipe); fails when
  // the child closed it or it was never a pipe.
  std::expected<void, ChildError> write_stdin(std::string_view data);
  void close_stdin();

  // Sends `signal` to the child alone. False when it has already ended (or
  // was reaped): the signal then reaches nobody.
  bool signal(int signal);
  // Sends `signal` to the child's whole process group (stop and continue
  // it with its own children). False when the child has ended: its group id
  // may then belong to others.
  bool signal_group(int signal);
  // Kills the child's whole process group and reaps the child.
  ExitStatus kill_group();

  // Waits for the child to end and reaps it; its status from then on.
  ExitStatus wait();
  // Its status when it has ended, else none; never blocks.
  std::optional<ExitStatus> try_wait();
  // Waits until the reader thread has delivered every line (both streams
  // reached their end). Only meaningful once the child has ended; a
  // grandchild holding the streams open delays it.
  void wait_for_output();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  pid_t pid_ = 0;
};

// Where a bare program name would be found on `path_list` (a PATH value);
// a name with a "/" is returned as given. None when nothing executable is
// there.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& program, std::string_view path_list);

}  // namespace platform
