#pragma once
// The capture-router host's state as the program creates it at start: the
// router not running and capture not paused.
//
// `running` says a start succeeded and no stop came since; the start-up
// sequence's ingestion loop reads it and ends only after an explicit stop.
// Whether the router process is still alive is `exited`, set by the watcher
// of the process: the status commands and the next start go by it, so a
// router that crashed is reported as not running and started again.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "kestrin/runtime/async_mutex.hpp"

namespace platform {
class Child;
}

namespace kestrin {

// The running router process.
struct RouterProcess {
  std::shared_ptr<platform::Child> child;
};

// The router binds its browser-content socket at the path this variable
// names, or at the fixed path below; the router inherits the variable.
inline constexpr std::string_view kBrowserSocketVariable = "CONDURO_CHROME_SOCKET";
inline constexpr std::string_view kDefaultBrowserSocket = "/tmp/kestrin-chrome.sock";

inline std::filesystem::path browser_socket_from_environment() {
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the name is a literal, so its bytes end in a NUL.
  const char* value = std::getenv(kBrowserSocketVariable.data());
  if (value != nullptr && *value != '\0') return std::filesystem::path(value);
  return std::filesystem::path(kDefaultBrowserSocket);
}

struct ConduroSettings {
  // Where the router and the two readers are installed; none: the folder of
  // this program's own executable.
  std::optional<std::filesystem::path> resource_dir;
  // The browser content socket that a start clears before the router binds it.
  std::filesystem::path browser_socket = browser_socket_from_environment();
  std::chrono::milliseconds blocklist_delay{2000};
  // How long a stop waits for the router to end by itself after SIGTERM
  // before it is killed.
  std::chrono::milliseconds stop_grace{3000};
  std::chrono::milliseconds idle_after_extracted{1500};
};

struct ConduroState {
  static constexpr std::string_view state_name = "ConduroState";

  explicit ConduroState(ConduroSettings given = {}) : settings(std::move(given)) {}

  // Set when the router process has been started, cleared only when it is stopped.
  std::shared_ptr<AsyncMutex<bool>> running = std::make_shared<AsyncMutex<bool>>(false);
  std::shared_ptr<AsyncMutex<std::shared_ptr<RouterProcess>>> process =
      std::make_shared<AsyncMutex<std::shared_ptr<RouterProcess>>>();
  std::shared_ptr<AsyncMutex<bool>> paused = std::make_shared<AsyncMutex<bool>>(false);
  // Set when the started router has ended on its own; cleared by each start.
  std::shared_ptr<AsyncMutex<bool>> exited = std::make_shared<AsyncMutex<bool>>(false);
  // Held by a start and by a stop from their first step to their last, so
  // that two routers are never started at once.
  std::shared_ptr<AsyncMutex<int>> lifecycle = std::make_shared<AsyncMutex<int>>(0);
  // Counts "ingestion-status" emissions, so the delayed "idle" after an
  // "extracted" never overwrites a newer status.
  std::shared_ptr<std::atomic<std::uint64_t>> status_generation = std::make_shared<std::atomic<std::uint64_t>>(0);

  const ConduroSettings settings;
};

}  // namespace kestrin
