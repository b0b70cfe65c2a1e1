// The capture router program: start-up, the three tasks beside the main
// task, and the tick loop that ends only when the router is asked to stop.
#pragma once

#include <chrono>
#include <cstdint>

#include "conduro/io_tasks.hpp"

namespace conduro {

// The tick schedule: the first tick is due at once, tick n at start + n
// periods. Ticks that fell due while a tick ran are due at once, one after
// the other, and the schedule never shifts.
class TickTimer {
 public:
  using Clock = std::chrono::steady_clock;
  TickTimer(Clock::time_point start, std::chrono::seconds period) : start_(start), period_(period) {}
  [[nodiscard]] Clock::time_point next_due() const { return start_ + period_ * static_cast<std::int64_t>(n_); }
  void advance() { ++n_; }

 private:
  Clock::time_point start_;
  std::chrono::seconds period_;
  std::uint64_t n_ = 0;
};

// The socket path of the retrieval service: TESSEL_SOCKET when it is set and
// valid text (an empty value too), else the default.
std::string tessel_socket_from_environment();

// BLOCKED_APPS split at every comma, pieces kept verbatim; none when unset,
// not valid text or empty.
std::optional<std::vector<std::string>> blocked_apps_from_environment();

// Runs the router until it is asked to stop (SIGTERM, SIGINT or SIGHUP,
// answered between ticks: its browser socket removed, queued captures
// written out for a bounded time, then the process ends with status 0);
// answers the exit status when it stops by itself (switched off in the
// configuration).
int run_program(IngestPost post);

}  // namespace conduro
