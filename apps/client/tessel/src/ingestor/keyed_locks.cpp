#include "tessel/keyed_locks.hpp"

namespace tessel {

KeyedLocks::Guard::Guard(KeyedLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  {
    std::lock_guard lock(owner_.mutex_);
    auto& [mutex, users] = owner_.keys_[key_];
    if (!mutex) mutex = std::make_shared<std::mutex>();
    ++users;
    mutex_ = mutex;
  }
  mutex_->lock();
}

KeyedLocks::Guard::~Guard() {
  mutex_->unlock();
  std::lock_guard lock(owner_.mutex_);
  auto found = owner_.keys_.find(key_);
  if (found != owner_.keys_.end() && --found->second.second == 0) owner_.keys_.erase(found);
}

std::size_t KeyedLocks::size() {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

}  // namespace tessel
