#pragma once
// The shared asynchronous runtime: a pool of worker threads on which command
// bodies and the shell's other tasks run as coroutines.

#include <cstddef>
#include <memory>
#include <mutex>

#include "kestrin/runtime/asio.hpp"

namespace kestrin {

class Runtime {
 public:
  using executor_type = asio::thread_pool::executor_type;

  // `threads` 0 means one worker per hardware thread.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // False once the runtime has been shut down; nothing started after that runs.
  [[nodiscard]] bool running() const;
  [[nodiscard]] executor_type executor() const;
  // Whether the caller is one of this runtime's worker threads.
  [[nodiscard]] bool on_worker_thread() const;

  // Starts a task and forgets it: the task answers for itself.
  template <class T>
  bool spawn(Task<T> task) {
    std::lock_guard lock(mutex_);
    if (!pool_) return false;
    asio::co_spawn(pool_->get_executor(), std::move(task), asio::detached);
    return true;
  }

  // Stops the workers and waits for them; tasks that have not finished are
  // dropped. Called from a worker thread it only stops the pool (a thread
  // cannot wait for itself); the owner's call then waits.
  void shutdown();

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<asio::thread_pool> pool_;
};

}  // namespace kestrin
