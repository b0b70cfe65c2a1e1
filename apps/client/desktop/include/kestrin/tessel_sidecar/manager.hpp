#pragma once
// The retrieval service as a child of this program: started lazily the first
// time work needs it (and only once at a time), announced once it answers
// its health check, stopped after a stretch without activity, and stopped in
// order at the end. A service that ends by itself is noticed (its process is
// watched) and marked stopped, so the next caller starts it again.
//
// The manager's tasks and requests run on the runtime's blocking pool: a
// request to the service blocks its thread for as long as it lasts.

#include <expected>
#include <memory>
#include <string>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/asio.hpp"
#include "kestrin/tessel_sidecar/sidecar_state.hpp"

namespace kestrin {

using ManagerResult = std::expected<void, std::string>;

// Makes sure the service runs: resets the idle timer when it does, starts it
// otherwise. The error is the start's error text.
Task<ManagerResult> ensure_running(AppHandle app, std::shared_ptr<TesselSidecarState> state);

// One start attempt, or a wait for the attempt already in progress.
Task<ManagerResult> start_sidecar(AppHandle app, std::shared_ptr<TesselSidecarState> state);

// Records activity and restarts the idle period.
Task<void> reset_idle_timer(AppHandle app, std::shared_ptr<TesselSidecarState> state);

// The orderly stop: stop request, a grace, kill, socket file removed. Always
// succeeds; problems are logged.
Task<ManagerResult> stop_sidecar_process(std::shared_ptr<TesselSidecarState> state);

// POST /stop; a service that is already gone, or that ends while answering,
// counts as stopped.
TesselResult<void> send_stop_request(const TesselSidecarClient& client);

// Starts `ensure_running` as a task of its own (the main window's focus):
// failures are logged as "[focus] Tessel sidecar warm-start failed: …".
void warm_start_sidecar(const AppHandle& app, const std::shared_ptr<TesselSidecarState>& state);

// The client value the manager, the batches and the commands use.
TesselSidecarClient make_sidecar_client(const TesselSidecarState& state);

}  // namespace kestrin
