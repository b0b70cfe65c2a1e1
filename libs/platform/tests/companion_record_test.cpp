// The record of started companions on real processes: the next start ends
// exactly the recorded ones that still run as recorded, through a pidfd;
// another process of the same program, a pid now naming another process, a
// record of another boot and unreadable lines are left alone; a companion
// that ignores SIGTERM is killed after the grace.
#include "platform/companion_record.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/child_process.hpp"
#include "support/files.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using platform::CompanionRecord;
using platform::EndOutcome;
using platform_test::TempDir;

std::unique_ptr<platform::Child> start_helper(std::vector<std::string> args) {
  platform::ChildOptions options;
  options.program = PLATFORM_TEST_CHILD;
  options.args = std::move(args);
  options.stdout_mode = platform::StreamMode::null;
  options.stderr_mode = platform::StreamMode::null;
  auto child = platform::Child::start(options);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
  return child ? std::move(*child) : nullptr;
}

// The identity once the kernel shows the helper's own program (right after
// the start it may still show the starting one).
platform::ProcessIdentity identity_of(const platform::Child& child) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto id = platform::process_identity(child.pid());
    if (id && id->exe == std::filesystem::canonical(PLATFORM_TEST_CHILD)) return *id;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the helper never showed its program";
  return {};
}

std::string record_line(const platform::ProcessIdentity& id) {
  return std::to_string(id.pid) + " " + std::to_string(id.start_time) + " " + id.exe.string() + "\n";
}

TEST(CompanionRecordTest, TheNextStartEndsOnlyTheRecordedCompanion) {
  TempDir dir;
  auto companion = start_helper({"sleep"});
  auto unrelated = start_helper({"sleep"});
  ASSERT_TRUE(companion && unrelated);
  const auto recorded = identity_of(*companion);
  identity_of(*unrelated);
  {
    CompanionRecord earlier(dir / "companions");
    ASSERT_TRUE(earlier.add(companion->pid()));
    EXPECT_EQ(earlier.companions(), std::vector<platform::ProcessIdentity>{recorded});
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "companions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CompanionRecord next(dir / "companions");
  const auto ended = next.end_leftovers(10s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].process, recorded);
  EXPECT_EQ(ended[0].outcome, EndOutcome::ended);
  EXPECT_EQ(companion->wait().signal, SIGTERM);
  EXPECT_FALSE(unrelated->try_wait().has_value()) << "a process of the same program was ended";
  // Emptied: a third start ends nothing.
  EXPECT_TRUE(CompanionRecord(dir / "companions").end_leftovers(10s).empty());
}

TEST(CompanionRecordTest, RecordsThatNoLongerNameTheProcessAreLeftAlone) {
  TempDir dir;
  auto process = start_helper({"sleep"});
  ASSERT_TRUE(process);
  const auto id = identity_of(*process);
  const std::string boot = platform::current_boot_id();
  ASSERT_FALSE(boot.empty());
  auto later = id;
  later.start_time += 1;
  auto other_program = id;
  other_program.exe = "/usr/bin/true";
  struct Case {
    std::string name;
    std::string file;
    std::vector<EndOutcome> outcomes;
  };
  const std::vector<Case> cases = {
      {"the pid was given to a later process", boot + "\n" + record_line(later), {EndOutcome::other_process}},
      {"the pid runs another program", boot + "\n" + record_line(other_program), {EndOutcome::other_process}},
      {"a record of another boot", "00000000-0000-0000-0000-000000000000\n" + record_line(id), {}},
      {"no such process", boot + "\n4194999 12 /usr/bin/conduro\n", {EndOutcome::gone}},
      {"lines that do not read",
       boot + "\n" + std::to_string(id.pid) + " " + std::to_string(id.start_time) + " relative/exe\nconduro\n\n" +
           "x 1 /bin/sh\n1 1 /sbin/init\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_test::write_file(dir / "companions", c.file);
    std::vector<EndOutcome> outcomes;
    for (const auto& e : CompanionRecord(dir / "companions").end_leftovers(10s)) outcomes.push_back(e.outcome);
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_FALSE(process->try_wait().has_value());
  }
}

TEST(CompanionRecordTest, ACompanionIgnoringTheRequestIsKilledAfterTheGrace) {
  TempDir dir;
  const auto ready = dir / "ready";
  auto stubborn = start_helper({"ignore-term", ready.string()});
  ASSERT_TRUE(stubborn);
  // The pid file comes once SIGTERM is ignored.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(ready));
  {
    CompanionRecord earlier(dir / "companions");
    ASSERT_TRUE(earlier.add(stubborn->pid()));
  }
  const auto ended = CompanionRecord(dir / "companions").end_leftovers(200ms);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].outcome, EndOutcome::killed);
  EXPECT_EQ(stubborn->wait().signal, SIGKILL);
}

TEST(CompanionRecordTest, StoppedCompanionsAreForgotten) {
  TempDir dir;
  auto a = start_helper({"sleep"});
  auto b = start_helper({"sleep"});
  ASSERT_TRUE(a && b);
  identity_of(*a);
  const auto id_b = identity_of(*b);
  CompanionRecord record(dir / "companions");
  ASSERT_TRUE(record.add(a->pid()));
  ASSERT_TRUE(record.add(b->pid()));
  record.remove(a->pid());
  EXPECT_EQ(record.companions(), std::vector<platform::ProcessIdentity>{id_b});
  auto text = support::read_file(dir / "companions");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, platform::current_boot_id() + "\n" + record_line(id_b));
  EXPECT_FALSE(record.add(4194999)) << "a process that does not exist";
}

}  // namespace
