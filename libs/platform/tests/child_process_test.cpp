// The child runner against real child programs.
#include "platform/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Child;
using platform::ChildError;
using platform::ChildOptions;
using platform::RunOptions;
using platform::StreamMode;
using platform_test::TempDir;

ChildOptions helper(std::vector<std::string> args) {
  ChildOptions options;
  options.program = PLATFORM_TEST_CHILD;
  options.args = std::move(args);
  return options;
}

// True once the process is gone or a zombie; waits for it up to a generous
// bound, so a process that survives fails the test instead of hanging it.
bool ends(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid_file(const std::filesystem::path& path) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(RunChildTest, BothStreamsAreReadAtOnceAndCapped) {
  // 1 MB and 100 KB interleaved: reading one stream to its end before the
  // other would leave the child blocked on a full pipe.
  auto run = platform::run_child(helper({"flood", "1048576", "102400"}));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_TRUE(run->status.success()) << run->status.describe();
  EXPECT_EQ(run->out.size(), 1048576u);
  EXPECT_EQ(run->err.size(), 102400u);
  EXPECT_EQ(run->out.find_first_not_of('o'), std::string::npos);
  EXPECT_FALSE(run->out_truncated || run->err_truncated || run->timed_out);

  // Past the caps the rest is read and dropped; the child still finishes.
  auto capped =
      platform::run_child(helper({"flood", "1048576", "102400"}), RunOptions{.stdout_limit = 1000, .stderr_limit = 10});
  ASSERT_TRUE(capped.has_value());
  EXPECT_TRUE(capped->status.success());
  EXPECT_EQ(capped->out.size(), 1000u);
  EXPECT_EQ(capped->err.size(), 10u);
  EXPECT_TRUE(capped->out_truncated && capped->err_truncated);
}

TEST(RunChildTest, TheTimeLimitKillsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  auto run = platform::run_child(helper({"grandchild", pid_file.string()}), RunOptions{.time_limit = 300ms});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.signal, SIGKILL);
  const pid_t grandchild = read_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends(grandchild));
}

TEST(RunChildTest, CancellingAsksTheGroupToEndThenKillsIt) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::filesystem::path ready;  // cancelled once the child has written it; empty: at once
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"a sleeper ends on the request", {"grandchild", (dir / "g.pid").string()}, dir / "g.pid", SIGTERM},
      {"a child that ignores the request is killed after the grace",
       {"ignore-term", (dir / "i.pid").string()},
       dir / "i.pid",
       SIGKILL},
      {"cancelled before the start, nothing runs", {"exit", "3"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto cancel = [&] { return c.ready.empty() || std::filesystem::exists(c.ready); };
    auto run =
        platform::run_child(helper(c.args), RunOptions{.cancel = cancel, .cancel_poll = 20ms, .term_grace = 200ms});
    ASSERT_TRUE(run.has_value()) << c.name;
    EXPECT_TRUE(run->cancelled) << c.name;
    EXPECT_FALSE(run->timed_out) << c.name;
    EXPECT_EQ(run->status.signal, c.signal) << c.name;
    EXPECT_EQ(run->status.code, std::nullopt) << c.name;
  }
  // The grandchild went with its group.
  const pid_t grandchild = read_pid_file(dir / "g.pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends(grandchild));
}

TEST(RunChildTest, InputIsFedAndAChildThatStopsReadingIsNoHarm) {
  auto run = platform::run_child(helper({"echo-lines"}), RunOptions{.input = "a\nb\n\nlast"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "got:a\ngot:b\ngot:\ngot:last\n");
  // The child exits without reading 4 MB of input: the write fails with
  // EPIPE instead of a SIGPIPE ending this program.
  auto ignored = platform::run_child(helper({"exit", "5"}), RunOptions{.input = std::string(4 << 20, 'x')});
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(ignored->status.code, 5);
  EXPECT_EQ(ignored->status.describe(), "exit status 5");
}

TEST(RunChildTest, AChildStartsClean) {
  // The starting side has signals blocked and one ignored, an open
  // descriptor without close-on-exec, and variables the child must not see;
  // none of it may reach the child. The mask is set before the first start,
  // so the starting thread inherits it as well.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
  ::signal(SIGINT, SIG_IGN);
  const int leaked = ::dup(1);
  ASSERT_GE(leaked, 3);
  platform_test::ScopedEnv gone("KESTRIN_TEST_GONE", "present");
  platform_test::ScopedEnv replaced("KESTRIN_TEST_VAR", "inherited");
  TempDir dir;

  auto options = helper({"report"});
  options.env = {{"KESTRIN_TEST_VAR", "extra value"}};
  options.unset_env = {"KESTRIN_TEST_GONE"};
  options.working_dir = dir.path();
  auto run = platform::run_child(options);
  ::close(leaked);
  ::signal(SIGINT, SIG_DFL);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  const std::string& out = run->out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out;
  const auto pid_at = out.find("pid=");
  const auto pgid_at = out.find("pgid=");
  ASSERT_TRUE(pid_at != std::string::npos && pgid_at != std::string::npos);
  EXPECT_EQ(std::stol(out.substr(pid_at + 4)), std::stol(out.substr(pgid_at + 5))) << "own process group";
  EXPECT_NE(out.find("var=extra value\n"), std::string::npos) << out;
  EXPECT_NE(out.find("gone=(unset)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cwd=" + dir.path().string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("fds=0,1,2,\n"), std::string::npos) << out;
}

TEST(RunChildTest, ProgramsThatCannotStart) {
  TempDir dir;
  platform_test::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* name;
    ChildOptions options;
    ChildError::Kind kind;
    std::string message;
  };
  auto in_missing_dir = helper({"exit0"});
  in_missing_dir.working_dir = dir / "missing";
  const Case cases[] = {
      {"a bare name found nowhere on PATH",
       {.program = "kestrin-no-such-program"},
       ChildError::Kind::not_found,
       "could not start kestrin-no-such-program: no such program"},
      {"a path that does not exist",
       {.program = dir / "nothing"},
       ChildError::Kind::not_found,
       "could not start " + (dir / "nothing").string() + ": No such file or directory"},
      {"a file without execute permission",
       {.program = dir / "not-executable"},
       ChildError::Kind::not_found,
       "could not start " + (dir / "not-executable").string() + ": Permission denied"},
      {"a folder",
       {.program = dir.path()},
       ChildError::Kind::not_found,
       "could not start " + dir.path().string() + ": Permission denied"},
      {"a working folder that does not exist", in_missing_dir, ChildError::Kind::start_failed,
       std::string("could not start ") + PLATFORM_TEST_CHILD + ": cannot enter " + (dir / "missing").string() +
           ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto run = platform::run_child(c.options);
    ASSERT_FALSE(run.has_value()) << c.name;
    EXPECT_EQ(run.error().kind, c.kind) << c.name;
    EXPECT_EQ(run.error().message(), c.message) << c.name;
  }
  // A bare name is looked up on the child's PATH.
  ChildOptions sh{.program = "sh", .args = {"-c", "echo found"}};
  sh.env = {{"PATH", "/nonexistent:/bin"}};
  auto found = platform::run_child(sh);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->out, "found\n");
}

// Collects the lines a long-running child reports.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> out, err;
  platform::LineHandlers handlers(std::size_t max_line = 1 << 20) {
    return {[this](std::string_view l) {
              std::lock_guard lock(mutex);
              out.emplace_back(l);
            },
            [this](std::string_view l) {
              std::lock_guard lock(mutex);
              err.emplace_back(l);
            },
            max_line};
  }
};

TEST(ChildTest, LinesFromARunningChildAndCommandsToIt) {
  Lines lines;
  auto options = helper({"echo-lines"});
  options.stdin_mode = StreamMode::pipe;
  auto child = Child::start(options, lines.handlers(8));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_TRUE((*child)->write_stdin("first\n").has_value());
  ASSERT_TRUE((*child)->write_stdin("a line longer than the limit\nend").has_value());
  EXPECT_EQ((*child)->try_wait(), std::nullopt);
  (*child)->close_stdin();
  EXPECT_TRUE((*child)->wait().success());
  (*child)->wait_for_output();
  EXPECT_EQ(lines.out, (std::vector<std::string>{"got:firs", "got:a li", "got:end"}));
  EXPECT_FALSE((*child)->write_stdin("late\n").has_value());
  EXPECT_FALSE((*child)->signal(SIGTERM)) << "an ended child is not signalled";
}

TEST(ChildTest, KillingTheGroupEndsGrandchildrenAndTheDestructorCleansUp) {
  TempDir dir;
  auto child = Child::start(helper({"grandchild", (dir / "a.pid").string()}));
  ASSERT_TRUE(child.has_value());
  const pid_t grandchild = read_pid_file(dir / "a.pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE((*child)->signal(0));
  EXPECT_EQ((*child)->kill_group().signal, SIGKILL);
  EXPECT_TRUE(ends(grandchild));

  // A child dropped while it runs takes its group with it.
  auto dropped = Child::start(helper({"grandchild", (dir / "b.pid").string()}));
  ASSERT_TRUE(dropped.has_value());
  const pid_t leader = (*dropped)->pid();
  const pid_t second = read_pid_file(dir / "b.pid");
  ASSERT_GT(second, 0);
  dropped->reset();
  EXPECT_TRUE(ends(leader));
  EXPECT_TRUE(ends(second));
}

TEST(ChildTest, APidReusedAfterReapingIsNeverSignalled) {
  // In a pid namespace of its own the helper hands a reaped child's pid to
  // the next child (through ns_last_pid) and signals through the old handle.
  auto run = platform::run_child(helper({"pidns-reuse"}));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  if (run->status.code == 30) GTEST_SKIP() << "no new pid namespace here: " << run->err;
  EXPECT_EQ(run->status.code, 0) << run->status.describe() << "\n" << run->err;
}

TEST(ChildTest, DieWithParentOutlivesTheStartingThreadNotTheProgram) {
  // Started from a thread that ends at once: the child must survive that
  // thread, since children are started from the runner's own thread.
  std::unique_ptr<Child> child;
  pid_t starter_tid = 0;
  std::thread starter([&] {
    starter_tid = ::gettid();
    auto options = helper({"sleep"});
    options.die_with_parent = true;
    auto started = Child::start(options);
    if (started) child = std::move(*started);
  });
  starter.join();
  ASSERT_NE(child, nullptr);
  // Once the thread is gone from the task list its exit is complete, and a
  // death signal it caused would already be pending in the child.
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(starter_tid);
  for (int i = 0; i < 10000 && std::filesystem::exists(task); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(std::filesystem::exists(task));
  ASSERT_TRUE(child->signal(SIGTERM));
  EXPECT_EQ(child->wait().signal, SIGTERM) << "a SIGKILL here came from the starting thread's end";

  // A program that ends: its child asked to die with it goes, the other stays.
  TempDir dir;
  for (const auto& [mode, dies] : {std::pair{"parent-dying", true}, std::pair{"parent-leaving", false}}) {
    const auto file = dir / (std::string(mode) + ".pid");
    auto run = platform::run_child(helper({mode, file.string()}));
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->status.success()) << run->err;
    const pid_t orphan = read_pid_file(file);
    ASSERT_GT(orphan, 0);
    if (dies) {
      EXPECT_TRUE(ends(orphan)) << mode;
    } else {
      EXPECT_EQ(::kill(orphan, 0), 0) << mode;
      ::kill(orphan, SIGKILL);
    }
  }
}

}  // namespace
