// A readers-writer lock that remembers a failed holder.
//
// A holder that fails while it holds the lock (an exception unwinds through
// its guard, or it calls `poison()` after leaving the guarded value half
// changed) marks the lock unusable: every later acquisition is refused with
// the text "poisoned lock: another task failed inside", and nothing repairs
// it. Callers turn that text into the error their operation reports.
#pragma once

#include <pthread.h>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace tessel {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

namespace detail {

// A held lock and access to the value behind it. A guard destroyed while an
// exception unwinds through its holder marks the owner failed.
template <typename Owner, typename Lock, typename Value>
class PoisonGuard {
 public:
  Value& operator*() const noexcept { return owner_->value_; }
  Value* operator->() const noexcept { return &owner_->value_; }
  ~PoisonGuard() {
    if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
  }
  PoisonGuard(PoisonGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  // Marks the lock unusable for everyone after this holder (a holder that
  // failed half-way through a change without throwing).
  void poison() const noexcept { owner_->poisoned_.store(true); }

  PoisonGuard(Owner* owner, Lock lock)
      : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

 private:
  Owner* owner_;
  Lock lock_;
  int exceptions_;
};

}  // namespace detail

// A readers-writer mutex at which a waiting writer goes before the readers
// that come after it (the standard one lets a steady stream of readers hold
// a writer off). A thread must not take it for reading while it already
// reads: a writer waiting between the two would wait for ever.
class WriterFirstMutex {
 public:
  WriterFirstMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

template <typename T, typename Mutex = std::shared_mutex>
class PoisonLock {
 public:
  PoisonLock() = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  using ReadGuard = detail::PoisonGuard<const PoisonLock, std::shared_lock<Mutex>, const T>;
  using WriteGuard = detail::PoisonGuard<PoisonLock, std::unique_lock<Mutex>, T>;

  // Waits for the lock; refused (after taking and releasing it) when an
  // earlier holder failed inside.
  std::expected<ReadGuard, std::string> read() const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(std::string(kPoisonedLockText));
    return ReadGuard(this, std::move(lock));
  }
  // The read guard only when it can be had at once: none while a writer
  // holds the lock or (writer-first locks) waits for it.
  std::optional<std::expected<ReadGuard, std::string>> try_read() const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (poisoned_.load()) return std::unexpected(std::string(kPoisonedLockText));
    return ReadGuard(this, std::move(lock));
  }
  std::expected<WriteGuard, std::string> write() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(std::string(kPoisonedLockText));
    return WriteGuard(this, std::move(lock));
  }

  bool is_poisoned() const noexcept { return poisoned_.load(); }

 private:
  friend ReadGuard;
  friend WriteGuard;
  mutable Mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  T value_{};
};

// Marks the work of this thread, while it lives, as urgent: at an exclusive
// lock it goes before every waiter that is not (captures before queries at
// the inference session).
class UrgentScope {
 public:
  UrgentScope() noexcept : outer_(std::exchange(active_, true)) {}
  ~UrgentScope() { active_ = outer_; }
  UrgentScope(const UrgentScope&) = delete;
  UrgentScope& operator=(const UrgentScope&) = delete;
  static bool active() noexcept { return active_; }

 private:
  static inline thread_local bool active_ = false;
  bool outer_;
};

// An exclusive lock that is taken by urgent waiters first: an ordinary
// waiter waits while any urgent one does. One holder at a time as with
// std::mutex; among waiters of one kind no order is promised.
class UrgentFirstMutex {
 public:
  void lock() {
    std::unique_lock lock(state_);
    ++waiting_;
    if (UrgentScope::active()) {
      ++urgent_waiting_;
      free_.wait(lock, [this] { return !held_; });
      --urgent_waiting_;
    } else {
      free_.wait(lock, [this] { return !held_ && urgent_waiting_ == 0; });
    }
    --waiting_;
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard lock(state_);
      held_ = false;
    }
    free_.notify_all();
  }
  // Threads waiting in lock() now.
  std::size_t waiting() {
    std::lock_guard lock(state_);
    return waiting_;
  }

 private:
  std::mutex state_;
  std::condition_variable free_;
  bool held_ = false;
  std::size_t urgent_waiting_ = 0;
  std::size_t waiting_ = 0;
};

// The same failure memory around an exclusive lock (the inference session),
// taken by urgent work first.
template <typename T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  using Guard = detail::PoisonGuard<PoisonMutex, std::unique_lock<UrgentFirstMutex>, T>;

  std::expected<Guard, std::string> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(std::string(kPoisonedLockText));
    return Guard(this, std::move(lock));
  }

 private:
  friend Guard;
  UrgentFirstMutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace tessel
