// The asynchronous mutex: one holder at a time, waiters served in order,
// no worker thread blocked while waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "kestrin/runtime/async_mutex.hpp"
#include "kestrin/runtime/runtime.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutexTest, OneHolderAtATimeAcrossWorkers) {
  AsyncMutex<int> counter(0);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> done{0};
  std::promise<void> all;
  Runtime runtime(4);  // stopped first, before what its tasks use
  constexpr int kTasks = 64;
  // Named, so the closure outlives every coroutine made from it.
  auto worker = [&]() -> Task<void> {
    for (int k = 0; k < 20; ++k) {
      auto guard = co_await counter.lock();
      const int now = ++inside;
      int seen = max_inside.load();
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      const int before = *guard;
      // Yield while holding the lock: other tasks run and must wait.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      *guard = before + 1;
      --inside;
    }
    if (++done == kTasks) all.set_value();
  };
  for (int i = 0; i < kTasks; ++i) runtime.spawn(worker());
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(max_inside.load(), 1);
  auto guard = counter.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, kTasks * 20);
}

TEST(AsyncMutexTest, WaitersGetTheLockInTheOrderTheyAsked) {
  AsyncMutex<std::vector<int>> order;
  std::promise<void> all;
  std::atomic<int> done{0};
  Runtime runtime(1);
  auto held = order.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(order.try_lock().has_value());

  auto waiter = [&](int i) -> Task<void> {
    {
      auto guard = co_await order.lock();
      guard->push_back(i);
    }
    if (++done == 5) all.set_value();
  };
  auto mark = [](std::promise<void>* queued) -> Task<void> {
    queued->set_value();
    co_return;
  };
  for (int i = 0; i < 5; ++i) {
    runtime.spawn(waiter(i));
    // The single worker runs tasks in order: once this one has run, the
    // waiter before it is queued on the lock.
    std::promise<void> queued;
    runtime.spawn(mark(&queued));
    queued.get_future().wait();
  }
  held.reset();
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  auto guard = order.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace kestrin
