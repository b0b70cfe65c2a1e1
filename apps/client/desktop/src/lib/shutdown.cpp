#include "kestrin/lib/shutdown.hpp"

#include <future>

#include "kestrin/conduro/conduro_state.hpp"
#include "kestrin/conduro/host.hpp"
#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/runtime/log.hpp"
#include "kestrin/runtime/runtime.hpp"
#include "kestrin/tessel_sidecar/manager.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace {
namespace log = support::log;
}  // namespace

ShutdownSteps host_shutdown_steps() {
  ShutdownSteps steps;
  steps.stop_conduro = [](AppHandle app) -> Task<void> {
    if (auto state = app.state<ConduroState>()) {
      auto stopping = stop_conduro(std::move(state));
      co_await std::move(stopping);
    }
  };
  steps.process_pending_batch = [](AppHandle, std::shared_ptr<store::DatabasePool> pool,
                                   std::shared_ptr<TesselSidecarState> state,
                                   IngestionConfig config) -> Task<std::expected<store::IngestionStats, std::string>> {
    auto batch = process_pending_batch(std::move(pool), std::move(state), config);
    auto stats = co_await std::move(batch);
    co_return stats;
  };
  steps.stop_sidecar_process = [](AppHandle app) -> Task<void> {
    if (auto state = app.state<TesselSidecarState>()) {
      auto stopping = stop_sidecar_process(std::move(state));
      auto stopped = co_await std::move(stopping);
      (void)stopped;
    }
  };
  return steps;
}

Task<void> run_shutdown_sequence(AppHandle app, std::shared_ptr<const ShutdownSteps> steps) {
  if (app.state<ConduroState>()) {
    log::write(kestrin::channel::shutdown, "Stopping conduro...");
    if (steps->stop_conduro) {
      auto stopping = steps->stop_conduro(app);
      co_await std::move(stopping);
    }
  }
  // Always, router or not.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor, steps->pause);
  co_await pause.async_wait(asio::use_awaitable);

  auto sidecar = app.state<TesselSidecarState>();
  if (sidecar) {
    auto reading = sidecar->running();
    const bool running = co_await std::move(reading);
    auto pool = app.state<store::DatabasePool>();
    if (!running) {
      log::write(kestrin::channel::shutdown,
                 "Sidecar not running, pending content preserved in SQLite for next launch");
    } else if (pool) {
      log::write(kestrin::channel::shutdown, "Processing remaining pending content...");
      if (steps->process_pending_batch) {
        auto flushing = steps->process_pending_batch(app, pool, sidecar, IngestionConfig{});
        auto stats = co_await std::move(flushing);
        if (!stats) {
          log::writef(kestrin::channel::shutdown, "Error flushing pending content: {}", stats.error());
        } else if (stats->processed > 0) {
          log::writef(kestrin::channel::shutdown, "Final flush: {} processed, {} succeeded, {} failed",
                      stats->processed, stats->succeeded, stats->failed);
        }
      }
    }
    log::write(kestrin::channel::shutdown, "Stopping TESSEL sidecar...");
    if (steps->stop_sidecar_process) {
      auto stopping = steps->stop_sidecar_process(app);
      co_await std::move(stopping);
    }
  }
  log::write(kestrin::channel::shutdown, "Graceful shutdown complete");
}

void on_exit_requested(const AppHandle& app, const RunEvent& event, const std::shared_ptr<const ShutdownSteps>& steps) {
  if (event.kind != RunEvent::Kind::Exit) return;
  log::write(kestrin::channel::shutdown, "Starting graceful shutdown sequence...");
  if (auto widget = app.get_window("widget")) {
    (void)widget->destroy();
    log::write(kestrin::channel::shutdown, "Widget window destroyed");
  }
  app.emit("app_shutdown_requested", "null");

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    log::writef(kestrin::channel::shutdown, "Failed to create runtime for shutdown: {}", e.what());
    return;
  }
  std::promise<void> ended;
  auto done = ended.get_future();
  runtime->spawn([](AppHandle a, std::shared_ptr<const ShutdownSteps> s, std::promise<void> p) -> Task<void> {
    try {
      auto sequence = run_shutdown_sequence(std::move(a), std::move(s));
      co_await std::move(sequence);
    } catch (const std::exception& e) {
      log::writef(kestrin::channel::shutdown, "Shutdown sequence failed: {}", e.what());
    }
    p.set_value();
  }(app, steps, std::move(ended)));
  done.wait();
  runtime->shutdown();
}

}  // namespace kestrin
