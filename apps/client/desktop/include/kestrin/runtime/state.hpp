#pragma once
// Managed state: one shared object per type, registered at start and handed
// to command bodies and background work by handle.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace kestrin {

// The name a state type goes by in the command catalogue and in messages.
// Defaults to the type's `state_name`; types of other components specialise it.
template <class T>
struct StateName {
  static constexpr std::string_view value = T::state_name;
};

class StateRegistry {
 public:
  // Registers `object` for its type. When the type is already registered the
  // registered object stays, the new one is dropped, and the answer is false.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  // The registered object of type T, or null.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace kestrin
