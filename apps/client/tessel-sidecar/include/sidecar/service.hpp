// tessel-sidecar: the retrieval service. It loads the neural runtime, builds
// the engine over its index root, opens the content database and answers
// HTTP requests on a unix socket, one route per engine operation.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_server.hpp"
#include "tessel/engine.hpp"
#include "tessel/ingestion.hpp"
#include "tessel/maintenance.hpp"

namespace sidecar {

// What every route receives: the engine, the content pipeline and the start
// instant (for the uptime), plus the way to end the process after a stop.
struct ServiceState {
  tessel::SharedEngine engine;
  std::shared_ptr<tessel::IngestionEngine> ingestion;
  std::chrono::steady_clock::time_point start;
  // The loaded model is the generated stand-in, not a sentence model.
  bool stand_in_model = false;
  // Ends the process with status 0 after the delay; requests keep being
  // served until then.
  std::function<void(std::chrono::milliseconds)> exit_after;
  // The figures /status answered with last, for the moments a write holds
  // or awaits an index.
  struct LastStatus {
    std::mutex mutex;
    std::optional<tessel::IndexStats> stats;
  };
  mutable LastStatus last_status;
  // Queries under way (see run_query).
  mutable std::atomic<int> queries_running{0};
};

// The route table: what to do with a request once its head is known.
support::http::Router make_router(std::shared_ptr<const ServiceState> state);

// The program: start-up, then serving until the process ends. Returns the
// process's exit status (0 only after a stop; 78 for a runtime library that
// cannot be resolved or whose loading hangs; 1 for every other failure).
int service_main();

// While the returned handle lives, every worker thread of the engine's
// parallel loops runs `by` lower in the scheduler's favour (nice) than the
// process, from the moment it first takes part in a loop. Those workers do
// most of a query's counting, so they run as low as the query pool: a
// thread that starts a loop keeps its own priority and always works on its
// own loop, so a capture's loop is never left to a lowered worker alone.
std::shared_ptr<void> lower_parallel_workers(int by);

// Loads the sentence model (tessel::load_embedder) on a thread of its own
// lowered by `by`: the runtime makes the session's intra-operation threads
// with the session and they take the priority of the thread that makes
// them, so they run as low as the engine's other parallel workers. After
// every run they keep their processors busy for a while waiting for more
// work; made at the process's priority they would do so ahead of captures
// and queries alike. The calling thread keeps its own priority.
tessel::Result<std::shared_ptr<tessel::Embedder>> load_lowered_embedder(int by,
                                                                        const std::filesystem::path& runtime_library,
                                                                        const std::filesystem::path& model,
                                                                        const std::filesystem::path& tokenizer);

// "12.5s", "850.2ms", "3.1µs", "40ns": the largest unit the value reaches.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace sidecar
