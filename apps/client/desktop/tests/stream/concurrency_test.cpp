// Streams that wait on a slow service must not take the shared runtime away
// from the other commands: with as many stalled streams in flight as the
// runtime has workers, a cancel and any other command still answer, and
// closing the application ends the streams that are left.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cloud_standin.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/stream/commands.hpp"
#include "kestrin/stream/own_thread.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

namespace json = support::json;
using testing::args;
using testing::call;
using testing::resolved;
using testing::StandinSuiteOf;

// Long enough for any missed answer to show as a failure rather than as a
// slow test, short of the stall below.
constexpr auto kBound = std::chrono::seconds(10);
constexpr int kStallMs = 40'000;

// Threads of this process, as the kernel lists them.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool ready_within(const std::future<InvokeResponse>& f, std::chrono::seconds bound) {
  return f.wait_for(bound) == std::future_status::ready;
}

class StalledStreams : public StandinSuiteOf<::testing::TestWithParam<std::size_t>> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(standin().url().empty()) << "the stand-in did not start";
    char tmpl[] = "/tmp/kestrin-stream-concurrency-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    standin().control("/reset", "{}");
    threads_before_ = thread_count();

    auto pool = store::DatabasePool::build(std::filesystem::path(dir_) / "conversations.db");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    auto registry = std::make_shared<CommandRegistry>();
    register_stream_commands(*registry);
    // A command that needs nothing but a free worker.
    registry->add(command("ping", []() -> Task<std::expected<std::string, std::string>> { co_return "pong"; }));
    Builder builder;
    builder.manage(std::make_shared<StreamState>())
        .manage(std::make_shared<store::DatabasePool>(std::move(*pool)))
        .runtime_threads(GetParam())
        .invoke_handler(Dispatcher(registry));
    auto built = builder.build(testing::test_context());
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
    app_->handle().events().listen(std::string(kQuorvelStreamEvent), [this](const Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.payload);
    });
  }
  void TearDown() override {
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  AppHandle app() const { return app_->handle(); }

  std::size_t event_count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_events(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      if (event_count() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Every stream sends one event and then goes quiet for longer than any
  // bound of this test.
  void script_stalls(std::size_t n) {
    json::Array list;
    for (std::size_t i = 0; i < n; ++i)
      list.push_back(json::Value(json::Object{{"chunks", json::Value(json::Array{json::Value(fmt::format(
                                                             "{{\"type\":\"thought\",\"text\":\"s{}\"}}\n", i))})},
                                              {"stallMs", json::Value(kStallMs)}}));
    json::Object patch{{"config", json::Value(json::Object{{"streamScenarios", json::Value(std::move(list))}})}};
    standin().control("/script", json::to_string(json::Value(std::move(patch))));
  }

  std::future<InvokeResponse> stream() {
    return call(app(), "stream_prompt",
                args(fmt::format(R"({{"request":{{"prompt":"Hi","context":{{"snapshot":null}}}},"quorvelUrl":"{}"}})",
                                 standin().url())));
  }

  std::string dir_;
  std::size_t threads_before_ = 0;
  std::optional<App> app_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_P(StalledStreams, LeaveTheRuntimeToOtherCommandsAndEndWithTheCancelOrTheApplication) {
  const std::size_t workers = GetParam();
  script_stalls(workers);
  std::vector<std::future<InvokeResponse>> streams;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < workers; ++i) {
    streams.push_back(stream());
    ASSERT_TRUE(wait_events(i + 1)) << "stream " << i << " sent nothing";
    expected.push_back(fmt::format(R"({{"type":"thought","text":"s{}"}})", i));
  }
  EXPECT_EQ(events(), expected);

  auto ping = call(app(), "ping", args("{}"));
  ASSERT_TRUE(ready_within(ping, kBound)) << "a command waited behind the stalled streams";
  EXPECT_EQ(ping.get(), resolved(R"("pong")"));

  auto cancel = call(app(), "cancel_stream", args("{}"));
  ASSERT_TRUE(ready_within(cancel, kBound)) << "the cancel waited behind the stalled streams";
  EXPECT_EQ(cancel.get(), resolved("null"));
  ASSERT_TRUE(ready_within(streams.back(), kBound)) << "the cancel did not end the latest stream";
  EXPECT_EQ(streams.back().get(), resolved("null"));
  EXPECT_EQ(events(), expected);

  // The slot held only the latest stream's token; the earlier ones still wait
  // on the service, and closing the application ends them.
  for (std::size_t i = 0; i + 1 < workers; ++i)
    EXPECT_EQ(streams[i].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "stream " << i;
  auto closing = std::async(std::launch::async, [this] { app_.reset(); });
  ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready) << "closing waited for the stalled streams";
  for (std::size_t i = 0; i + 1 < workers; ++i)
    EXPECT_TRUE(ready_within(streams[i], kBound)) << "stream " << i << " outlived the application";
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (thread_count() > threads_before_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(thread_count(), threads_before_) << "threads outlived the application";
}

// Command bodies do not run on the runtime's workers: with every one of
// them held by a blocking call, a cancel and any other command still answer.
TEST_P(StalledStreams, CancelAnswersWithEveryRuntimeWorkerHeld) {
  const std::size_t workers = GetParam();
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto held = std::make_shared<std::atomic<std::size_t>>(0);
  Runtime* rt = app().runtime();
  ASSERT_NE(rt, nullptr);
  for (std::size_t i = 0; i < workers; ++i)
    asio::post(rt->executor(), [opened, held] {
      ++*held;
      (void)opened.wait_for(std::chrono::seconds(30));
    });
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (held->load() < workers && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(held->load(), workers);

  auto cancel = call(app(), "cancel_stream", args("{}"));
  auto ping = call(app(), "ping", args("{}"));
  const bool cancelled = ready_within(cancel, kBound);
  const bool pinged = ready_within(ping, kBound);
  gate->set_value();
  ASSERT_TRUE(cancelled) << "the cancel waited for a runtime worker";
  ASSERT_TRUE(pinged) << "a command waited for a runtime worker";
  EXPECT_EQ(cancel.get(), resolved("null"));
  EXPECT_EQ(ping.get(), resolved(R"("pong")"));
}

INSTANTIATE_TEST_SUITE_P(Workers, StalledStreams, ::testing::Values(std::size_t{1}, std::size_t{3}),
                         [](const ::testing::TestParamInfo<std::size_t>& p) {
                           return fmt::format("Workers{}", p.param);
                         });

// The helper alone, on a runtime of one worker.
struct Seen {
  std::atomic<bool> work_on_worker{true};
  std::atomic<bool> resumed_on_worker{false};
  std::atomic<int> value{0};
  std::string thrown;
  std::promise<void> done;
};

Task<void> answer_and_throw(const Runtime* runtime, Seen* seen) {
  auto work = [runtime, seen](std::stop_token) {
    seen->work_on_worker = runtime->on_worker_thread();
    return 7;
  };
  seen->value = co_await run_on_own_thread<int>(work);
  seen->resumed_on_worker = runtime->on_worker_thread();
  auto failing = [](std::stop_token) -> int { throw std::runtime_error("no such thing"); };
  try {
    (void)co_await run_on_own_thread<int>(failing);
  } catch (const std::runtime_error& e) {
    seen->thrown = e.what();
  }
  seen->done.set_value();
}

TEST(RunOnOwnThread, WorksOffTheRuntimeAndAnswersOnIt) {
  Runtime runtime(1);
  Seen seen;
  auto done = seen.done.get_future();
  ASSERT_TRUE(runtime.spawn(answer_and_throw(&runtime, &seen)));
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(seen.work_on_worker);
  EXPECT_TRUE(seen.resumed_on_worker);
  EXPECT_EQ(seen.value, 7);
  EXPECT_EQ(seen.thrown, "no such thing");
}

Task<void> wait_for_stop(std::atomic<bool>* started, std::atomic<bool>* saw_stop, std::atomic<bool>* resumed) {
  auto work = [started, saw_stop](std::stop_token stop) {
    *started = true;
    // Bounded, so that a stop that never comes fails the test instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *saw_stop = stop.stop_requested();
    return 0;
  };
  (void)co_await run_on_own_thread<int>(work);
  *resumed = true;
}

TEST(RunOnOwnThread, ClosingTheRuntimeStopsTheWorkJoinsItAndDropsTheTask) {
  Runtime runtime(1);
  std::atomic<bool> started{false};
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> resumed{false};
  ASSERT_TRUE(runtime.spawn(wait_for_stop(&started, &saw_stop, &resumed)));
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!started && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(started);
  runtime.shutdown();
  // Joined: the work has ended by now, and ended because it was asked to.
  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace kestrin
