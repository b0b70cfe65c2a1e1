#pragma once
// The capture-router host's state as the program creates it at start: the
// router not running and capture not paused.

#include <string_view>

#include "kestrin/runtime/async_mutex.hpp"

namespace kestrin {

struct ConduroState {
  static constexpr std::string_view state_name = "ConduroState";
  // Set when the router process has been started, cleared only when it is stopped.
  AsyncMutex<bool> running{false};
  AsyncMutex<bool> paused{false};
};

}  // namespace kestrin
