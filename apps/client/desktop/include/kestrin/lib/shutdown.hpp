#pragma once
// The program's end: on the exit event the widget window goes, every
// listener hears "app_shutdown_requested", and the shutdown sequence stops
// the capture router, waits 0.5 s, sends one last batch of queued captures
// when the retrieval service runs, and stops the retrieval service. The
// event loop's thread waits for all of it; the program ends afterwards.
//
// The router stop, the final batch and the service stop belong to the
// background process host; until it is in the program they are empty slots
// and the sequence only says what it would do.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/asio.hpp"
#include "kestrin/tessel_sidecar/sidecar_state.hpp"
#include "store/db/pool.hpp"

namespace kestrin {

// The thresholds of the final flush: 10 items, 1,048,576 bytes, batches of 10.
struct FlushConfig {
  std::size_t pending_count = 10;
  std::uint64_t pending_bytes = 1'048'576;
  std::size_t batch_size = 10;
};

struct FlushStats {
  std::size_t processed = 0;
  std::size_t succeeded = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;
};

struct ShutdownSteps {
  std::function<Task<void>(AppHandle)> stop_conduro;
  std::function<Task<std::expected<FlushStats, std::string>>(AppHandle, std::shared_ptr<store::DatabasePool>,
                                                             std::shared_ptr<TesselSidecarState>, FlushConfig)>
      process_pending_batch;
  std::function<Task<void>(AppHandle)> stop_sidecar_process;
  // The pause after the router stop.
  std::chrono::milliseconds pause{500};
};

// The sequence, as one task.
Task<void> run_shutdown_sequence(AppHandle app, std::shared_ptr<const ShutdownSteps> steps);

// The run-event handler: acts on the exit event alone, and returns once the
// shutdown sequence has ended.
void on_exit_requested(const AppHandle& app, const RunEvent& event, const std::shared_ptr<const ShutdownSteps>& steps);

}  // namespace kestrin
