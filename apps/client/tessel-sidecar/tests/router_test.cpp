// Which threads each route runs on: cheap answers on the serving threads,
// captures on the priority lane, everything else that may block on the work
// pool (where queries queue). Only the plans are looked at; no handler runs.
// And the engine's parallel workers, the sentence model's among them, run
// as low as the query pool.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "sidecar/routes.hpp"
#include "sidecar/service.hpp"
#include "sidecar_harness.hpp"
#include "tessel/engine.hpp"

namespace {

namespace http = support::http;

enum class Lane { serving, work, priority };

TEST(Router, CheapRequestsNeverQueueBehindQueriesAndCapturesKeepTheirLane) {
  const http::Router router = sidecar::make_router(std::make_shared<sidecar::ServiceState>());
  struct Case {
    const char* method;
    const char* target;
    Lane lane;
  };
  const Case cases[] = {
      {"GET", "/health", Lane::serving},           {"GET", "/status", Lane::serving},
      {"GET", "/status?verbose=1", Lane::serving}, {"POST", "/ingest/content", Lane::priority},
      {"POST", "/ingest/text", Lane::priority},    {"POST", "/query", Lane::work},
      {"POST", "/query/episodic", Lane::work},     {"POST", "/ingest/file", Lane::work},
      {"POST", "/ingest/directory", Lane::work},   {"GET", "/stats", Lane::work},
      {"GET", "/content/abc", Lane::work},         {"POST", "/clear/all", Lane::work},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::RequestHead head;
    head.method = c.method;
    head.target = c.target;
    head.headers.push_back({"content-type", "application/json"});
    const http::Plan plan = router(head);
    ASSERT_FALSE(plan.answer) << plan.answer->status;
    ASSERT_TRUE(plan.handle);
    const Lane lane = !plan.blocking ? Lane::serving : plan.priority ? Lane::priority : Lane::work;
    EXPECT_EQ(lane, c.lane);
  }
}

// A worker that helps with a loop runs lowered; the thread that started the
// loop (a capture's own) keeps its priority.
TEST(Lanes, ParallelWorkersRunLoweredWhileTheThreadThatStartsALoopKeepsItsOwn) {
  const int own = ::getpriority(PRIO_PROCESS, 0);
  const std::shared_ptr<void> lowered = sidecar::lower_parallel_workers(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::map<std::thread::id, int> nice_of;
  std::atomic<bool> helped{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  tbb::parallel_for(0, 64, [&](int) {
    const bool by_worker = std::this_thread::get_id() != caller;
    {
      std::lock_guard lock(mutex);
      nice_of[std::this_thread::get_id()] = ::getpriority(PRIO_PROCESS, 0);
    }
    if (by_worker) helped = true;
    // Every item waits until a worker has taken one (generously, for a busy
    // machine), so the loop cannot end on the starting thread alone.
    while (!helped && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  });
  ASSERT_TRUE(helped) << "no worker took part in the loop";
  ASSERT_TRUE(nice_of.contains(caller));
  for (const auto& [id, nice] : nice_of) EXPECT_EQ(nice, id == caller ? own : std::min(own + 4, 19));
}

// This process's threads by id.
std::set<pid_t> own_threads() {
  std::set<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(dir);
  return out;
}

// The sentence model's own threads, made with its session, run lowered; the
// thread that asked for the model keeps its priority, and the model runs.
TEST(Lanes, TheSentenceModelsThreadsRunLoweredAndTheCallerKeepsItsOwn) {
  const int own = ::getpriority(PRIO_PROCESS, 0);
  const std::set<pid_t> before = own_threads();
  auto embedder = sidecar::load_lowered_embedder(5, sidecar_test::runtime_library(), sidecar_test::test_model(),
                                                 sidecar_test::test_tokenizer());
  ASSERT_TRUE(embedder) << embedder.error().display();
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own);
  // Four intra-operation threads: the caller's and three of the session's.
  // (Threads that other parts of the process start meanwhile, such as the
  // parallel loops' workers, lowered by another amount, are not counted.)
  std::size_t lowered = 0;
  for (const pid_t tid : own_threads()) {
    if (before.contains(tid)) continue;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == std::min(own + 5, 19) && errno == 0) ++lowered;
  }
  EXPECT_GE(lowered, 3u);
  const std::string texts[] = {"a few words for the model to run over", "and a second text"};
  auto run = tessel::embed_texts(**embedder, texts);
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(run->size(), 2u);
}

// A query alone may spread over every processor; one that starts while
// another is under way runs on its own thread, with no worker joining its
// loops; once the other has ended, the next one spreads again.
TEST(Lanes, AQueryBesideAnotherRunsOnItsOwnThread) {
  const int everyone = tbb::this_task_arena::max_concurrency();
  if (everyone < 2) GTEST_SKIP() << "one processor: every query runs on one thread anyway";
  const sidecar::ServiceState state;
  int outer = 0;
  int inner = 0;
  std::set<std::thread::id> inner_threads;
  sidecar::run_query(state, [&] {
    outer = tbb::this_task_arena::max_concurrency();
    std::thread beside([&] {
      sidecar::run_query(state, [&] {
        inner = tbb::this_task_arena::max_concurrency();
        std::mutex mutex;
        tbb::parallel_for(0, 256, [&](int) {
          std::lock_guard lock(mutex);
          inner_threads.insert(std::this_thread::get_id());
        });
      });
    });
    beside.join();
  });
  EXPECT_EQ(outer, everyone);
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(inner_threads.size(), 1u);
  int after = 0;
  sidecar::run_query(state, [&] { after = tbb::this_task_arena::max_concurrency(); });
  EXPECT_EQ(after, everyone);
  EXPECT_EQ(state.queries_running.load(), 0);
}

}  // namespace
