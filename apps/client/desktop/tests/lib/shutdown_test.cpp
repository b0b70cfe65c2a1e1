// The program's end in process: the exit handler acts on the exit event
// alone, removes the widget, announces the shutdown before anything is
// stopped, and the sequence's lines follow the retrieval service's state;
// quit_application ends the loop through that same exit event.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kestrin/conduro/conduro_state.hpp"
#include "kestrin/conduro/output_listener.hpp"
#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/lib/shutdown.hpp"
#include "kestrin/runtime/commands.hpp"
#include "kestrin/storage/key_derivation.hpp"
#include "platform/testing/desktop_session.hpp"
#include "store/db/access.hpp"
#include "support/log.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;

// What the sequence did, in order: its own lines and the calls of its steps.
struct Trace {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(e));
  }
};

class Shutdown : public ::testing::Test {
 protected:
  struct Setup {
    bool conduro = true;
    std::optional<bool> sidecar_running;  // none: no TesselSidecarState
    bool pool = true;
    std::expected<store::IngestionStats, std::string> flush = store::IngestionStats{};
    // The program's own steps instead of the recording ones.
    bool host_steps = false;
  };

  std::vector<std::string> run_exit(const Setup& s, RunEvent::Kind kind = RunEvent::Kind::Exit) {
    Builder builder;
    builder.runtime_threads(1);
    if (s.conduro) builder.manage(std::make_shared<ConduroState>());
    if (s.sidecar_running) builder.manage(std::make_shared<TesselSidecarState>());
    auto app = builder.build(testing::test_context());
    EXPECT_TRUE(app.has_value());
    const AppHandle h = app->handle();
    if (s.sidecar_running) {
      auto guard = h.state<TesselSidecarState>()->is_running->try_lock();
      EXPECT_TRUE(guard.has_value());
      **guard = *s.sidecar_running;
    }
    if (s.pool) {
      auto built = store::DatabasePool::build(":memory:");
      EXPECT_TRUE(built.has_value());
      h.manage(std::make_shared<store::DatabasePool>(std::move(*built)));
    }
    auto trace = std::make_shared<Trace>();
    h.events().listen("app_shutdown_requested", [trace](const Event& e) { trace->add("event " + e.payload); });
    auto steps = std::make_shared<ShutdownSteps>(s.host_steps ? host_shutdown_steps() : ShutdownSteps{});
    steps->pause = 1ms;
    if (!s.host_steps) record_steps(*steps, trace, s.flush);
    auto out = std::make_shared<support::log::MemorySink>();
    {
      support::log::ScopedSink capture(support::log::Stream::out, out);
      on_exit_requested(h, RunEvent{kind, 0, {}}, steps);
    }
    // The printed lines, then the calls in their order.
    std::vector<std::string> all;
    for (const auto& line : out->lines()) all.push_back(line);
    all.push_back("--");
    for (const auto& e : trace->entries) all.push_back(e);
    return all;
  }

  static void record_steps(ShutdownSteps& steps, const std::shared_ptr<Trace>& trace,
                           const std::expected<store::IngestionStats, std::string>& flush) {
    steps.stop_conduro = [trace](AppHandle) -> Task<void> {
      trace->add("stop_conduro");
      co_return;
    };
    steps.process_pending_batch =
        [trace, flush](AppHandle, std::shared_ptr<store::DatabasePool> pool, std::shared_ptr<TesselSidecarState> st,
                       IngestionConfig config) -> Task<std::expected<store::IngestionStats, std::string>> {
      trace->add(fmt::format("flush {} {} {} {} {}", pool != nullptr, st != nullptr, config.batch_size,
                             config.pending_count_threshold, config.pending_bytes_threshold));
      co_return flush;
    };
    steps.stop_sidecar_process = [trace](AppHandle) -> Task<void> {
      trace->add("stop_sidecar");
      co_return;
    };
  }
};

TEST_F(Shutdown, OtherRunEventsDoNothing) {
  for (auto kind : {RunEvent::Kind::Ready, RunEvent::Kind::ExitRequested, RunEvent::Kind::WindowEvent})
    EXPECT_EQ(run_exit({}, kind), std::vector<std::string>{"--"});
}

// No window exists here (the loop never ran): the widget line is left out.
TEST_F(Shutdown, TheSequenceFollowsTheRetrievalServicesState) {
  struct Case {
    std::string name;
    Setup setup;
    std::vector<std::string> expected;
  };
  const std::string start = "[shutdown] Starting graceful shutdown sequence...";
  const std::string conduro = "[shutdown] Stopping conduro...";
  const std::string stop = "[shutdown] Stopping TESSEL sidecar...";
  const std::string done = "[shutdown] Graceful shutdown complete";
  const std::string flushing = "[shutdown] Processing remaining pending content...";
  const std::vector<Case> cases = {
      {"not running",
       {.sidecar_running = false},
       {start, conduro, "[shutdown] Sidecar not running, pending content preserved in SQLite for next launch", stop,
        done, "--", "event null", "stop_conduro", "stop_sidecar"}},
      {"running, queue empty",
       {.sidecar_running = true},
       {start, conduro, flushing, stop, done, "--", "event null", "stop_conduro", "flush true true 10 10 1048576",
        "stop_sidecar"}},
      {"running, one batch",
       {.sidecar_running = true,
        .flush = store::IngestionStats{.processed = 10, .succeeded = 7, .skipped = 1, .failed = 2}},
       {start, conduro, flushing, "[shutdown] Final flush: 10 processed, 7 succeeded, 2 failed", stop, done, "--",
        "event null", "stop_conduro", "flush true true 10 10 1048576", "stop_sidecar"}},
      {"running, batch fails",
       {.sidecar_running = true, .flush = std::unexpected(std::string("connection refused"))},
       {start, conduro, flushing, "[shutdown] Error flushing pending content: connection refused", stop, done, "--",
        "event null", "stop_conduro", "flush true true 10 10 1048576", "stop_sidecar"}},
      {"running, no pool",
       {.sidecar_running = true, .pool = false},
       {start, conduro, stop, done, "--", "event null", "stop_conduro", "stop_sidecar"}},
      {"no router, no service state", {.conduro = false}, {start, done, "--", "event null"}},
      // The program's steps when neither companion was started: each says so.
      {"program's steps, nothing started",
       {.sidecar_running = false, .host_steps = true},
       {start, conduro, "[conduro] Not running, skipping stop",
        "[shutdown] Sidecar not running, pending content preserved in SQLite for next launch", stop,
        "[tessel-sidecar] Not running, skipping stop", done, "--", "event null"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_exit(c.setup), c.expected) << c.name;
}

// With the retrieval service stopped, the program's own steps send nothing:
// the next launch opens the store and finds every queued capture waiting.
TEST_F(Shutdown, WithTheServiceStoppedTheQueueWaitsForTheNextLaunch) {
  const platform::testing::TestHome home;
  const auto file = home.root() / "conversations.db";
  derive_content_key();
  auto count_queued = [](const store::DatabasePool& pool) -> std::int64_t {
    auto conn = pool.get_connection();
    if (!conn) return -1;
    auto stmt = store::db::prepare(conn->db(), "SELECT COUNT(*) FROM pending_content");
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->column_int64(0).value_or(-1);
  };
  {
    auto built = store::DatabasePool::build(file);
    ASSERT_TRUE(built.has_value());
    auto pool = std::make_shared<store::DatabasePool>(std::move(*built));
    for (int i = 0; i < 3; ++i)
      queue_capture(*pool, CapturePayload{{.source = "Firefox",
                                           .url = fmt::format("https://notes.example/{}", i),
                                           .content = fmt::format("Notes number {} about the harbour.", i)}});
    ASSERT_EQ(count_queued(*pool), 3);
    auto app = Builder().runtime_threads(1).build(testing::test_context());
    ASSERT_TRUE(app.has_value());
    const AppHandle h = app->handle();
    h.manage(std::make_shared<ConduroState>());
    h.manage(std::make_shared<TesselSidecarState>());
    h.manage(pool);
    auto steps = std::make_shared<ShutdownSteps>(host_shutdown_steps());
    steps->pause = 1ms;
    auto out = std::make_shared<support::log::MemorySink>();
    {
      support::log::ScopedSink capture(support::log::Stream::out, out);
      on_exit_requested(h, RunEvent{RunEvent::Kind::Exit, 0, {}}, steps);
    }
    const auto lines = out->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[shutdown] Sidecar not running, pending content preserved in SQLite for next launch"),
              lines.end());
  }
  auto again = store::DatabasePool::build(file);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(count_queued(*again), 3);
}

TEST_F(Shutdown, QuitApplicationEndsTheLoopThroughTheExitEvent) {
  auto registry = std::make_shared<CommandRegistry>();
  register_runtime_commands(*registry);
  auto app = Builder()
                 .runtime_threads(1)
                 .invoke_handler([d = Dispatcher(registry)](const AppHandle& a, Invocation& inv) { return d(a, inv); })
                 .build(testing::test_context());
  ASSERT_TRUE(app.has_value());
  std::atomic<int> exits{0};
  auto steps = std::make_shared<ShutdownSteps>();
  steps->pause = 1ms;
  auto out = std::make_shared<support::log::MemorySink>();
  support::log::ScopedSink capture(support::log::Stream::out, out);
  std::promise<std::expected<int, std::string>> ended;
  auto code = ended.get_future();
  std::thread loop([&] {
    ended.set_value(app->run([&](const AppHandle& a, const RunEvent& e) {
      if (e.kind == RunEvent::Kind::Exit) exits++;
      on_exit_requested(a, e, steps);
    }));
  });
  EXPECT_EQ(testing::await(testing::call(app->handle(), "quit_application", testing::args("{}"))),
            testing::resolved("null"));
  ASSERT_EQ(code.wait_for(30s), std::future_status::ready);
  loop.join();
  auto result = code.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(exits.load(), 1);
  ASSERT_FALSE(out->lines().empty());
  EXPECT_EQ(out->lines().front(), "[shutdown] Starting graceful shutdown sequence...");
  // The loop made the windows: the widget goes first.
  ASSERT_GE(out->lines().size(), 2u);
  EXPECT_EQ(out->lines()[1], "[shutdown] Widget window destroyed");
  EXPECT_EQ(out->lines().back(), "[shutdown] Graceful shutdown complete");
}

}  // namespace
}  // namespace kestrin
