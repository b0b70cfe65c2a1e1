#pragma once
// An asynchronous mutex over a value: `co_await m.lock()` waits without
// blocking the worker thread, waiters get the lock in the order they asked,
// and the guard releases it when it goes out of scope. The managed state
// objects keep each of their changeable parts behind one of these.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "kestrin/runtime/asio.hpp"

namespace kestrin {

namespace detail {

class AsyncLock {
 public:
  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  template <class CompletionToken>
  auto async_acquire(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          std::unique_lock lock(mutex_);
          if (!locked_) {
            locked_ = true;
            lock.unlock();
            // Never resume the waiter inside its own initiation.
            asio::post(executor, std::move(handler));
            return;
          }
          waiters_.emplace_back([h = std::move(handler), executor]() mutable { asio::post(executor, std::move(h)); });
        },
        token);
  }

  bool try_acquire() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Hands the lock to the longest waiter, or frees it.
  void release() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    next();
  }

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace detail

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->lock_.release();
    }
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock() {
    co_await lock_.async_acquire(asio::use_awaitable);
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    if (!lock_.try_acquire()) return std::nullopt;
    return Guard(this);
  }

 private:
  detail::AsyncLock lock_;
  T value_{};
};

}  // namespace kestrin
