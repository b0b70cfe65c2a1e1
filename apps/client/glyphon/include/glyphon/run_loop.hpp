// The main thread's loop: tasks posted from any thread, one-off delayed
// tasks and repeating timers, run one at a time in time order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace glyphon {

class RunLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  void post(std::function<void()> task) { schedule(Clock::now(), {}, std::move(task)); }
  TimerId post_after(std::chrono::duration<double> delay, std::function<void()> task);
  TimerId every(std::chrono::duration<double> interval, std::function<void()> task);
  void cancel(TimerId id);

  // Runs tasks until `stop`.
  void run();
  void stop();

 private:
  struct Task {
    TimerId id = 0;
    std::function<void()> work;
    Clock::duration repeat{};
  };
  TimerId schedule(Clock::time_point due, Clock::duration repeat, std::function<void()> work);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Task> tasks_;
  TimerId next_id_ = 1;
  bool stopping_ = false;
};

}  // namespace glyphon
