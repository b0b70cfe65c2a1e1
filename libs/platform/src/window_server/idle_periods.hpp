// Input told from readings of the session's idle time. A reading says how
// long the user has been idle, so the last input was that long before the
// moment the session measured it; that moment is known only to lie between
// the ask and the answer, which a loaded machine can set far apart. A reading
// is a new idle period (input) only where it cannot be the one already known,
// and the same period only where no input can have come since it was last
// read; a reading that could be either tells nothing and changes nothing, and
// a later one, asked and answered closer together, settles it.
#pragma once

#include <chrono>
#include <optional>

namespace platform::wayland {

struct IdleReading {
  std::chrono::steady_clock::time_point asked;
  std::chrono::steady_clock::time_point answered;
  std::chrono::milliseconds idle;
  // The idle time is counted down to whole steps of this (whole seconds on
  // the screen-saver interface): the true one is less than `idle + step`.
  std::chrono::milliseconds step;
};

class IdlePeriods {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // The moment of input to tell when `reading` began a new idle period; the
  // first reading only marks the period under way.
  std::optional<time_point> read(const IdleReading& reading);

 private:
  // The period under way began no later than this.
  std::optional<time_point> latest_start_;
  // No input came after that period's start and before this.
  time_point quiet_until_{};
};

}  // namespace platform::wayland
