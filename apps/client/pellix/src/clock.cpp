#include <thread>

#include "pellix/context.hpp"

namespace pellix {

std::chrono::steady_clock::time_point SystemClock::now() {
  return std::chrono::steady_clock::now();
}
void SystemClock::sleep(std::chrono::nanoseconds duration) {
  std::this_thread::sleep_for(duration);
}
std::int64_t SystemClock::unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SimulatedClock::sleep(std::chrono::nanoseconds duration) {
  sleeps_.push_back(duration);
  elapsed_ += duration;
}
std::int64_t SimulatedClock::unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>((start_ + elapsed_).time_since_epoch()).count();
}

}  // namespace pellix
