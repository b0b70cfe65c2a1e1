// One mutex per key (a source path, a directive identifier), made on first
// use and dropped when its last holder or waiter leaves.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace tessel {

class KeyedLocks {
 public:
  // Holds the lock of one key for its lifetime.
  class Guard {
   public:
    Guard(KeyedLocks& owner, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedLocks& owner_;
    std::string key_;
    std::shared_ptr<std::mutex> mutex_;
  };

  [[nodiscard]] Guard lock(std::string key) { return Guard(*this, std::move(key)); }
  // Keys now held or waited for.
  std::size_t size();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::pair<std::shared_ptr<std::mutex>, std::size_t>> keys_;
};

}  // namespace tessel
