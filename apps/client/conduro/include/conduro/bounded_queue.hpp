// A bounded first-in-first-out queue between threads, with the behaviour the
// router's tasks rely on: a sender that finds the queue full waits for room,
// the receiver can take without waiting, and the queue closes when every
// sender is gone (or it is closed by hand), after which the receiver still
// gets what was queued before.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace conduro {

enum class QueueError {
  closed,  // no sender is left (receiving) or no receiver is left (sending)
};

// "channel closed": the text the logs show for a closed queue.
inline constexpr const char* kQueueClosedText = "channel closed";

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t capacity) : room(capacity == 0 ? 1 : capacity) {}
  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<T> items;
  std::size_t room;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // closed by the receiver, or by the last sender
};

}  // namespace detail

// One sending end. Copies are further senders; the queue closes for the
// receiver when the last one goes.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      release();
      if (other.state_) *this = QueueSender(other.state_);
    }
    return *this;
  }
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  // Waits for room, then queues the item. Fails with `closed` when the
  // receiver is gone; the item is then dropped.
  [[nodiscard]] std::expected<void, QueueError> send(T item) {
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->room; });
    if (!state_->receiver_alive) return std::unexpected(QueueError::closed);
    state_->items.push_back(std::move(item));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

  [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->closed = true;
    }
    state_->not_empty.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

// The one receiving end. When it goes, waiting senders fail.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // Takes the oldest item without waiting. `closed` only when the queue is
  // empty and no sender is left; an empty open queue answers nothing.
  // GCC 12 reports the item inside the optional inside the expected as maybe
  // used uninitialised when it inlines their destructors; every path
  // constructs it before it is read or destroyed, so the warning is wrong.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::expected<std::optional<T>, QueueError> try_receive() {
    std::unique_lock lock(state_->mutex);
    if (state_->items.empty()) {
      if (state_->closed) return std::unexpected(QueueError::closed);
      return std::optional<T>{};
    }
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return std::optional<T>{std::move(item)};
  }
#pragma GCC diagnostic pop

  // Waits for the next item; none once the queue is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->items.empty() || state_->closed; });
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return item;
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // Lets waiting and later senders fail; queued items stay receivable.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->closed = true;
    }
    state_->not_full.notify_all();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t room) {
  auto state = std::make_shared<detail::QueueState<T>>(room);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace conduro
