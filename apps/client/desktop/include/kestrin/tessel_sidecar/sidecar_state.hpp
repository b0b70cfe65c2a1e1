#pragma once
// The retrieval-service manager's shared state and the client of the
// service's routes, as the program creates them at start.

#include <chrono>
#include <string>
#include <string_view>

#include "kestrin/runtime/async_mutex.hpp"
#include "kestrin/tessel_sidecar/client.hpp"

namespace kestrin {

struct TesselSidecarState {
  static constexpr std::string_view state_name = "TesselSidecarState";
  // Whether the service runs; false at start.
  AsyncMutex<bool> running{false};
  // The last activity, which the idle timer measures from; the creation time at start.
  AsyncMutex<std::chrono::steady_clock::time_point> last_activity{std::chrono::steady_clock::now()};
};

}  // namespace kestrin
