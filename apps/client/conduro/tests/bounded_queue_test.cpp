#include "conduro/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace conduro {
namespace {

TEST(BoundedQueue, KeepsOrderAndTakesWithoutWaiting) {
  auto [tx, rx] = make_bounded_queue<int>(4);
  auto empty = rx.try_receive();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(tx.send(i));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rx.try_receive().value(), i);
}

TEST(BoundedQueue, AFullQueueHoldsTheSenderUntilThereIsRoom) {
  auto [tx, rx] = make_bounded_queue<int>(2);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  std::atomic<bool> sent{false};
  std::thread sender([&, tx2 = tx]() mutable {
    EXPECT_TRUE(tx2.send(3));
    sent = true;
  });
  // The third item cannot be in the queue before one was taken.
  EXPECT_EQ(rx.receive(), 1);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.receive(), 2);
  EXPECT_EQ(rx.receive(), 3);
}

TEST(BoundedQueue, ClosesForTheReceiverOnlyWhenTheLastSenderIsGoneAndItIsEmpty) {
  auto [tx, rx] = make_bounded_queue<std::string>(8);
  auto second = tx;
  EXPECT_TRUE(tx.send("a"));
  tx = QueueSender<std::string>();
  auto open = rx.try_receive();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->value(), "a");
  EXPECT_TRUE(rx.try_receive().has_value()) << "a sender is still alive: empty, not closed";
  EXPECT_TRUE(second.send("b"));
  second = QueueSender<std::string>();
  EXPECT_EQ(rx.receive(), "b") << "items queued before the close are still delivered";
  auto closed = rx.try_receive();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), QueueError::closed);
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(BoundedQueue, AWaitingSenderFailsWhenTheReceiverGoes) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  EXPECT_TRUE(tx.send(1));
  auto result = std::async(std::launch::async, [tx2 = tx]() mutable { return tx2.send(2); });
  rx.close();
  EXPECT_EQ(result.get(), std::unexpected(QueueError::closed));
  EXPECT_EQ(tx.send(3), std::unexpected(QueueError::closed));
}

TEST(BoundedQueue, ManySendersDeliverEveryItemOnce) {
  auto [tx, rx] = make_bounded_queue<int>(3);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([t, s = tx]() mutable {
      for (int i = 0; i < 250; ++i) EXPECT_TRUE(s.send(t * 1000 + i));
    });
  tx = QueueSender<int>();
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto item = rx.receive()) {
    const int t = *item / 1000;
    EXPECT_GT(*item % 1000, last[t]) << "one sender's items stay in order";
    last[t] = *item % 1000;
    ++count;
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(count, 1000);
}

}  // namespace
}  // namespace conduro
