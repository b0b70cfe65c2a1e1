#include "glyphon/run_loop.hpp"

namespace glyphon {

RunLoop::TimerId RunLoop::schedule(Clock::time_point due, Clock::duration repeat, std::function<void()> work) {
  TimerId id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    tasks_.emplace(due, Task{id, std::move(work), repeat});
  }
  cv_.notify_all();
  return id;
}

RunLoop::TimerId RunLoop::post_after(std::chrono::duration<double> delay, std::function<void()> task) {
  return schedule(Clock::now() + std::chrono::duration_cast<Clock::duration>(delay), {}, std::move(task));
}

RunLoop::TimerId RunLoop::every(std::chrono::duration<double> interval, std::function<void()> task) {
  const auto step = std::chrono::duration_cast<Clock::duration>(interval);
  return schedule(Clock::now() + step, step, std::move(task));
}

void RunLoop::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->second.id == id) {
      tasks_.erase(it);
      return;
    }
  }
}

void RunLoop::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto due = tasks_.begin()->first;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    auto node = tasks_.extract(tasks_.begin());
    Task task = std::move(node.mapped());
    if (task.repeat > Clock::duration::zero()) {
      // Scheduled again before it runs, so `cancel` from inside it holds.
      tasks_.emplace(due + task.repeat, Task{task.id, task.work, task.repeat});
    }
    lock.unlock();
    task.work();
    lock.lock();
  }
}

void RunLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
}

}  // namespace glyphon
