#pragma once
// The retrieval-service manager's shared state and the client of the
// service's routes, as the program creates them at start.
//
// Each member is shared on its own, behind its own asynchronous lock held
// for one short read or update; no two are held together and none across a
// wait. `start_finished` is the signal a start attempt gives when it ends:
// a waiter notes its generation while the start is still known to run and
// then waits for a later one, so no signal is missed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/runtime/async_mutex.hpp"
#include "kestrin/tessel_sidecar/client.hpp"

namespace platform {
class Child;
}

namespace kestrin {

// A signal that wakes every task waiting at the moment it is given. Each
// giving moves the generation on; waiting for "a generation after g" is
// answered at once when one came already.
class CompletionSignal {
 public:
  [[nodiscard]] std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  void give();
  // Waits until the generation has moved past `seen`, or `limit` passes
  // (none: no limit). True when it moved.
  Task<bool> wait_after(std::uint64_t seen, std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::vector<std::move_only_function<void()>> waiters_;
};

// The running service process: its handle, whether it has ended, and the
// last "Error: " line it wrote (the reason a failed start gives).
struct SidecarChild {
  std::shared_ptr<platform::Child> process;
  std::atomic<bool> exited{false};

  void note_error_line(std::string_view line) {
    std::lock_guard lock(error_mutex_);
    last_error_ = line;
  }
  std::string last_error() const {
    std::lock_guard lock(error_mutex_);
    return last_error_;
  }

 private:
  mutable std::mutex error_mutex_;
  std::string last_error_;
};

// The idle monitor's cancel handle.
struct IdleCancel {
  std::atomic<bool> cancelled{false};
  std::shared_ptr<asio::steady_timer> timer;
};

// Times and places the manager works with. The shipped values are the
// defaults; tests shorten the times and name their own folders.
struct SidecarSettings {
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(300)};
  int ready_attempts = 120;
  std::chrono::milliseconds ready_interval{500};
  std::chrono::milliseconds stop_grace{500};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // Where the service program, its model and runtime library are installed;
  // none: the folder of this program's own executable.
  std::optional<std::filesystem::path> resource_dir;
  // The application data folder; none: the shell's.
  std::optional<std::filesystem::path> app_data_dir;
};

struct TesselSidecarState {
  static constexpr std::string_view state_name = "TesselSidecarState";

  explicit TesselSidecarState(SidecarSettings given = {}) : settings(std::move(given)) {}

  // The service has passed its readiness check and has not been stopped or
  // ended since.
  std::shared_ptr<AsyncMutex<bool>> is_running = std::make_shared<AsyncMutex<bool>>(false);
  // Given when a start attempt ends.
  std::shared_ptr<CompletionSignal> start_finished = std::make_shared<CompletionSignal>();
  // Set when the child is spawned and at each reset of the idle timer.
  std::shared_ptr<AsyncMutex<std::chrono::steady_clock::time_point>> last_activity =
      std::make_shared<AsyncMutex<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::now());
  std::shared_ptr<AsyncMutex<std::shared_ptr<SidecarChild>>> child =
      std::make_shared<AsyncMutex<std::shared_ptr<SidecarChild>>>();
  std::shared_ptr<AsyncMutex<std::shared_ptr<IdleCancel>>> idle_cancel =
      std::make_shared<AsyncMutex<std::shared_ptr<IdleCancel>>>();
  std::shared_ptr<AsyncMutex<bool>> is_starting = std::make_shared<AsyncMutex<bool>>(false);
  // Held by a start from its spawn to its end and by a stop from its first
  // step to the removal of the socket file, so that a stop never kills a
  // service started after it began, nor removes that service's socket.
  std::shared_ptr<AsyncMutex<int>> lifecycle = std::make_shared<AsyncMutex<int>>(0);

  const SidecarSettings settings;

  // The value of `is_running`, read under its lock.
  Task<bool> running() const;
  // Whole seconds since `last_activity`.
  Task<std::uint64_t> idle_seconds() const;
  // Waits, at most `limit`, for a start in progress to end; answers whether
  // the service runs then. Answers at once when no start is in progress.
  Task<bool> wait_until_started(std::chrono::milliseconds limit) const;
};

}  // namespace kestrin
