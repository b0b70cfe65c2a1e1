#include "kestrin/runtime/runtime.hpp"

#include <thread>

namespace kestrin {

namespace {
std::size_t worker_count(std::size_t requested) {
  if (requested != 0) return requested;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}
}  // namespace

Runtime::Runtime(std::size_t threads) : pool_(std::make_unique<asio::thread_pool>(worker_count(threads))) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::running() const {
  std::lock_guard lock(mutex_);
  return pool_ != nullptr;
}

Runtime::executor_type Runtime::executor() const {
  std::lock_guard lock(mutex_);
  return pool_->get_executor();
}

bool Runtime::on_worker_thread() const {
  std::lock_guard lock(mutex_);
  return pool_ && pool_->get_executor().running_in_this_thread();
}

void Runtime::shutdown() {
  std::unique_ptr<asio::thread_pool> pool;
  {
    std::lock_guard lock(mutex_);
    if (!pool_) return;
    if (pool_->get_executor().running_in_this_thread()) {
      pool_->stop();
      return;
    }
    pool = std::move(pool_);
  }
  pool->stop();
  pool->join();
  // Destroying the pool destroys the tasks that never finished, with every
  // handle they held.
  pool.reset();
}

}  // namespace kestrin
