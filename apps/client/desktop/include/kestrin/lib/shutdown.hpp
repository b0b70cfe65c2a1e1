#pragma once
// The program's end: on the exit event the widget window goes, every
// listener hears "app_shutdown_requested", and the shutdown sequence stops
// the capture router, waits 0.5 s, sends one last batch of queued captures
// when the retrieval service runs, and stops the retrieval service. The
// event loop's thread waits for all of it; the program ends afterwards.
//
// The router stop, the final batch and the service stop are steps handed in
// (`host_shutdown_steps` gives the program's own: the router host, one batch
// of the queue, the service manager), so the sequence can be run with others.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "kestrin/ingestion_processor/processor.hpp"
#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/asio.hpp"
#include "kestrin/tessel_sidecar/sidecar_state.hpp"
#include "store/db/pool.hpp"

namespace kestrin {

struct ShutdownSteps {
  std::function<Task<void>(AppHandle)> stop_conduro;
  // One batch, with the queue's fixed thresholds (10 items, 1,048,576 bytes,
  // batches of 10).
  std::function<Task<std::expected<store::IngestionStats, std::string>>(
      AppHandle, std::shared_ptr<store::DatabasePool>, std::shared_ptr<TesselSidecarState>, IngestionConfig)>
      process_pending_batch;
  std::function<Task<void>(AppHandle)> stop_sidecar_process;
  // The pause after the router stop.
  std::chrono::milliseconds pause{500};
};

// The program's steps: the capture router's host stops the router, one
// batch of due queue items goes to the retrieval service, and the service's
// manager stops the service in order. Each looks its state up by type.
ShutdownSteps host_shutdown_steps();

// The sequence, as one task.
Task<void> run_shutdown_sequence(AppHandle app, std::shared_ptr<const ShutdownSteps> steps);

// The run-event handler: acts on the exit event alone, and returns once the
// shutdown sequence has ended.
void on_exit_requested(const AppHandle& app, const RunEvent& event, const std::shared_ptr<const ShutdownSteps>& steps);

}  // namespace kestrin
