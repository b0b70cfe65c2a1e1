#include "idle_periods.hpp"

#include <algorithm>

namespace platform::wayland {

std::optional<IdlePeriods::time_point> IdlePeriods::read(const IdleReading& reading) {
  // The period read began within [earliest, latest].
  const auto earliest = reading.asked - (reading.idle + reading.step);
  const auto latest = reading.answered - reading.idle;
  if (!latest_start_) {
    latest_start_ = latest;
    quiet_until_ = reading.asked;
    return std::nullopt;
  }
  if (earliest > *latest_start_) {
    // Begun after the known period: input, told at the latest moment it can
    // have come, so never before it did.
    latest_start_ = latest;
    quiet_until_ = reading.asked;
    return latest;
  }
  if (latest <= quiet_until_) {
    // Input since the last reading came after its ask, so this is the known
    // period, now placed as closely as the two readings allow.
    latest_start_ = std::min(*latest_start_, latest);
    quiet_until_ = std::max(quiet_until_, reading.asked);
  }
  return std::nullopt;
}

}  // namespace platform::wayland
