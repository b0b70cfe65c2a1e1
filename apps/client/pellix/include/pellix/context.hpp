// What every operation of the reader runs against: the desktop's
// accessibility layer and a clock. Tests swap both.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/accessibility.hpp"

namespace pellix {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
  // Wall-clock time in whole Unix seconds.
  virtual std::int64_t unix_seconds() = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep(std::chrono::nanoseconds duration) override;
  std::int64_t unix_seconds() override;
};

// Time that moves only when someone sleeps: waits cost nothing and every run
// sees the same times.
class SimulatedClock final : public Clock {
 public:
  explicit SimulatedClock(std::chrono::system_clock::time_point start = {}) : start_(start) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::time_point(elapsed_); }
  void sleep(std::chrono::nanoseconds duration) override;
  std::int64_t unix_seconds() override;
  [[nodiscard]] std::chrono::nanoseconds elapsed() const { return elapsed_; }
  [[nodiscard]] const std::vector<std::chrono::nanoseconds>& sleeps() const { return sleeps_; }

 private:
  std::chrono::system_clock::time_point start_;
  std::chrono::nanoseconds elapsed_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

struct Context {
  platform::ax::Desktop& desktop;
  Clock& clock;
};

}  // namespace pellix
