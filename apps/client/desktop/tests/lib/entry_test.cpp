// The program itself: it starts, runs its event loop and exits cleanly when
// asked to stop by a signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/testing/desktop_session.hpp"
#include "support/testing/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Whether the program has reached the point where it takes SIGTERM itself:
// its handler is installed and the main thread has the signal blocked. The
// handler matters too: while posix_spawn sets the child up, every signal is
// blocked before our program even runs.
bool takes_sigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool blocked = false;
  bool caught = false;
  const unsigned long long bit = 1ull << (SIGTERM - 1);
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:")) blocked = (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
    if (line.starts_with("SigCgt:")) caught = (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
  }
  return blocked && caught;
}

// Waits for the child to end; gives up (and kills it) after a generous
// limit so that a hung program fails the test instead of hanging it.
std::optional<int> wait_for_exit(pid_t pid) {
  for (auto waited = 0ms; waited < 30s; waited += 10ms) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

class Entry : public ::testing::TestWithParam<int> {};

TEST_P(Entry, ExitsWithStatusZeroOnSignal) {
  const support::testing::TempDir temp("kestrin-entry");
  const std::string dir = temp.path().string();
  const std::string home = "HOME=" + dir;
  const std::string data = "XDG_DATA_HOME=" + dir + "/data";
  char* const argv[] = {const_cast<char*>(KESTRIN_EXECUTABLE), nullptr};
  char* const envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>(data.c_str()), nullptr};

  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, KESTRIN_EXECUTABLE, nullptr, nullptr, argv, envp), 0);
  bool ready = false;
  for (auto waited = 0ms; waited < 30s && !ready; waited += 5ms) {
    ready = takes_sigterm(pid);
    if (!ready) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(ready);
  ASSERT_EQ(kill(pid, GetParam()), 0);
  const auto status = wait_for_exit(pid);
  ASSERT_TRUE(status.has_value()) << "kestrin did not exit";
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, Entry, ::testing::Values(SIGTERM, SIGINT));

// An application data folder that cannot be created (its parent is a regular
// file) ends the start with the store's fatal message and a failure status.
TEST(EntryFatal, UncreatableDataFolderEndsTheStartNamingAppDataDir) {
  platform::testing::TestHome home;
  std::ofstream(home.root() / "regular") << "not a folder";
  platform::ChildOptions options;
  options.program = KESTRIN_EXECUTABLE;
  options.env = home.env();
  for (auto& [name, value] : options.env)
    if (name == "XDG_DATA_HOME") value = (home.root() / "regular" / "below").string();
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  auto run = platform::run_child(options, platform::RunOptions{.time_limit = std::chrono::milliseconds(60000)});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_FALSE(run->timed_out);
  EXPECT_TRUE(run->status.code.has_value() && *run->status.code != 0) << run->status.describe();
  EXPECT_NE(run->err.find("\nconversation database initialization: AppDataDir(\"Not a directory (os error 20)\")\n"),
            std::string::npos)
      << run->err;
}

// A store that is no database ends the start at once, naming the file and
// what the user can do, and leaves the file as it was.
TEST(EntryFatal, ADamagedStoreIsNamedAtOnceAndKept) {
  platform::testing::TestHome home;
  const std::filesystem::path store = home.data() / "com.kestrin.desktop" / "conversations.db";
  std::filesystem::create_directories(store.parent_path());
  const std::string junk(16384, 'k');
  std::ofstream(store, std::ios::binary) << junk;
  platform::ChildOptions options;
  options.program = KESTRIN_EXECUTABLE;
  options.env = home.env();
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  auto run = platform::run_child(options, platform::RunOptions{.time_limit = std::chrono::milliseconds(120000)});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_FALSE(run->timed_out);
  EXPECT_EQ(run->status.code, std::optional<int>(101)) << run->status.describe();
  EXPECT_NE(run->err.find("conversation database initialization: Store(Pool(\"the local store at " + store.string() +
                          " is damaged (file is not a database); it was kept as it is."),
            std::string::npos)
      << run->err;
  EXPECT_NE(run->err.find("When a store is damaged"), std::string::npos) << run->err;
  EXPECT_EQ(run->err.find("timed out"), std::string::npos) << run->err;
  std::ifstream in(store, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

}  // namespace
