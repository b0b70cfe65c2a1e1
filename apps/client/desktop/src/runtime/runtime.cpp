#include "kestrin/runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>
#include <vector>

namespace kestrin {

namespace {
std::size_t worker_count(std::size_t requested) {
  if (requested != 0) return requested;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

// How long shutdown lets the blocking pool's threads finish what they are
// doing before it leaves the rest to end on their own.
constexpr auto kBlockingGrace = std::chrono::milliseconds(200);
}  // namespace

namespace detail {

// Threads running one I/O context. The context is shared with the threads,
// so that one still inside a blocking call when the runtime shuts down keeps
// it alive until it returns; the last of them destroys it.
struct BlockingPool {
  struct Shared {
    asio::io_context context;
    std::mutex mutex;
    std::condition_variable ended_cv;
    std::size_t ended = 0;
    explicit Shared(int hint) : context(hint) {}
  };
  std::shared_ptr<Shared> shared;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  explicit BlockingPool(std::size_t n) : shared(std::make_shared<Shared>(static_cast<int>(n))) {
    work.emplace(shared->context.get_executor());
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([s = shared]() mutable {
        for (;;) {
          try {
            s->context.run();
            break;
          } catch (...) {
            // A posted handler threw: the others still run.
          }
        }
        {
          std::lock_guard lock(s->mutex);
          ++s->ended;
        }
        s->ended_cv.notify_all();
        // Dropping `s` may destroy the context here, with the tasks it held.
      });
    }
  }

  ~BlockingPool() {
    if (!threads.empty()) shutdown();
  }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void shutdown() {
    work.reset();
    shared->context.stop();
    const bool on_own_thread = shared->context.get_executor().running_in_this_thread();
    {
      std::unique_lock lock(shared->mutex);
      const std::size_t expected = threads.size() - (on_own_thread ? 1 : 0);
      shared->ended_cv.wait_for(lock, kBlockingGrace, [&] { return shared->ended >= expected; });
    }
    const auto self = std::this_thread::get_id();
    for (auto& t : threads) {
      if (!t.joinable()) continue;
      std::size_t ended = 0;
      {
        std::lock_guard lock(shared->mutex);
        ended = shared->ended;
      }
      // Joined when every thread has ended; otherwise the ones still in a
      // blocking call are left to end by themselves.
      if (t.get_id() != self && ended == threads.size() - (on_own_thread ? 1 : 0)) t.join();
      else t.detach();
    }
    threads.clear();
  }
};

}  // namespace detail

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : pool_(std::make_unique<asio::thread_pool>(worker_count(threads))),
      blocking_(
          std::make_shared<detail::BlockingPool>(blocking_threads == 0 ? kDefaultBlockingThreads : blocking_threads)) {}

Runtime::~Runtime() {
  shutdown();
}

bool Runtime::running() const {
  std::lock_guard lock(mutex_);
  return pool_ != nullptr;
}

Runtime::executor_type Runtime::executor() const {
  std::lock_guard lock(mutex_);
  return pool_->get_executor();
}

Runtime::blocking_executor_type Runtime::blocking_executor() const {
  std::lock_guard lock(mutex_);
  return blocking_executor_locked();
}

Runtime::blocking_executor_type Runtime::blocking_executor_locked() const {
  return blocking_->shared->context.get_executor();
}

bool Runtime::on_worker_thread() const {
  std::lock_guard lock(mutex_);
  return pool_ && pool_->get_executor().running_in_this_thread();
}

bool Runtime::on_blocking_thread() const {
  std::lock_guard lock(mutex_);
  return pool_ && blocking_->shared->context.get_executor().running_in_this_thread();
}

void Runtime::shutdown() {
  std::unique_ptr<asio::thread_pool> pool;
  std::shared_ptr<detail::BlockingPool> blocking;
  {
    std::lock_guard lock(mutex_);
    if (!pool_) return;
    if (pool_->get_executor().running_in_this_thread() ||
        blocking_->shared->context.get_executor().running_in_this_thread()) {
      pool_->stop();
      blocking_->shared->context.stop();
      return;
    }
    pool = std::move(pool_);
    blocking = blocking_;
  }
  blocking->shutdown();
  pool->stop();
  pool->join();
  // Destroying the pool destroys the tasks that never finished, with every
  // handle they held.
  pool.reset();
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace kestrin
