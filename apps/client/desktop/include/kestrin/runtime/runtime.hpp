#pragma once
// The shared asynchronous runtime: a pool of worker threads on which the
// shell's own tasks run as coroutines, and beside it a pool for blocking work
// (the store, files, child processes, HTTP), on which command bodies run. A
// body that waits on the disk or the network so holds none of the runtime's
// few workers, and a cancel or any other command still answers.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "kestrin/runtime/asio.hpp"

namespace kestrin {

namespace detail {
struct BlockingPool;
}

class Runtime {
 public:
  using executor_type = asio::thread_pool::executor_type;
  using blocking_executor_type = asio::io_context::executor_type;

  // Threads blocking work gets when none is asked for.
  static constexpr std::size_t kDefaultBlockingThreads = 16;

  // `threads` 0 means one worker per hardware thread; `blocking_threads` 0
  // means kDefaultBlockingThreads.
  explicit Runtime(std::size_t threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // False once the runtime has been shut down; nothing started after that runs.
  [[nodiscard]] bool running() const;
  [[nodiscard]] executor_type executor() const;
  [[nodiscard]] blocking_executor_type blocking_executor() const;
  // Whether the caller is one of this runtime's worker threads.
  [[nodiscard]] bool on_worker_thread() const;
  // Whether the caller is one of the blocking pool's threads.
  [[nodiscard]] bool on_blocking_thread() const;

  // Starts a task on the runtime's workers and forgets it: the task answers
  // for itself.
  template <class T>
  bool spawn(Task<T> task) {
    std::lock_guard lock(mutex_);
    if (!pool_) return false;
    asio::co_spawn(pool_->get_executor(), std::move(task), asio::detached);
    return true;
  }

  // Starts a task that may block (a command body) on the blocking pool.
  template <class T>
  bool spawn_blocking(Task<T> task) {
    std::lock_guard lock(mutex_);
    if (!pool_) return false;
    asio::co_spawn(blocking_executor_locked(), std::move(task), asio::detached);
    return true;
  }

  // Stops both pools. The runtime's workers are waited for; threads of the
  // blocking pool still inside a blocking call are not: they are left to
  // end on their own, and their tasks go with them. Tasks that have not
  // finished are dropped. Called from a worker thread it only stops the
  // pools (a thread cannot wait for itself); the owner's call then waits.
  void shutdown();

 private:
  [[nodiscard]] blocking_executor_type blocking_executor_locked() const;

  mutable std::mutex mutex_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::shared_ptr<detail::BlockingPool> blocking_;
};

// Waits `d` on the calling task's executor, holding no thread meanwhile.
Task<void> sleep_for(std::chrono::milliseconds d);

}  // namespace kestrin
