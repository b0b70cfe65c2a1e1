#pragma once
// Managed state of the stream commands: the cancel token of the running
// stream, empty while none runs.

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "kestrin/runtime/async_mutex.hpp"

namespace kestrin {

// Shared between a running stream and whoever may cancel it.
class CancelToken {
 public:
  void cancel() const { flag_->store(true); }
  [[nodiscard]] bool cancelled() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

struct StreamState {
  static constexpr std::string_view state_name = "StreamState";
  AsyncMutex<std::optional<CancelToken>> cancel;
};

}  // namespace kestrin
