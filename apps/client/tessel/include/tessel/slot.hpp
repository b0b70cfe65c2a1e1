#pragma once

#include <memory>
#include <shared_mutex>

namespace tessel {

// A reader-writer lock around an optional shared handle. Readers copy or use
// the handle under the read side; a replaced object lives on while a reader
// still holds a handle to it.
template <typename T>
struct Slot {
  mutable std::shared_mutex mutex;
  std::shared_ptr<T> value;

  std::shared_ptr<T> load() const {
    std::shared_lock lock(mutex);
    return value;
  }
};

}  // namespace tessel
