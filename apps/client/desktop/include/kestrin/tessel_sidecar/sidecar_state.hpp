#pragma once
// The retrieval-service manager's shared state and the client of the
// service's routes, as the program creates them at start.

#include <chrono>
#include <string>
#include <string_view>

#include "kestrin/runtime/async_mutex.hpp"

namespace kestrin {

inline constexpr std::string_view kDefaultSidecarSocket = "/tmp/tessel-v13.sock";

// TESSEL_SOCKET when it is set and valid UTF-8, otherwise "/tmp/tessel-v13.sock".
std::string sidecar_socket_path();

class TesselSidecarClient {
 public:
  static constexpr std::string_view state_name = "TesselSidecarClient";
  static constexpr std::chrono::seconds kRequestTimeout{30};

  explicit TesselSidecarClient(std::string socket_path, std::chrono::milliseconds timeout = kRequestTimeout)
      : socket_path_(std::move(socket_path)), timeout_(timeout) {}

  [[nodiscard]] const std::string& socket_path() const { return socket_path_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::string socket_path_;
  std::chrono::milliseconds timeout_;
};

struct TesselSidecarState {
  static constexpr std::string_view state_name = "TesselSidecarState";
  // Whether the service runs; false at start.
  AsyncMutex<bool> running{false};
  // The last activity, which the idle timer measures from; the creation time at start.
  AsyncMutex<std::chrono::steady_clock::time_point> last_activity{std::chrono::steady_clock::now()};
};

}  // namespace kestrin
