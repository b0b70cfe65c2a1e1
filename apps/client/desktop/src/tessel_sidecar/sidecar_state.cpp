#include "kestrin/tessel_sidecar/sidecar_state.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

namespace kestrin {

void CompletionSignal::give() {
  std::vector<std::move_only_function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    woken.swap(waiters_);
  }
  for (auto& wake : woken) wake();
}

Task<bool> CompletionSignal::wait_after(std::uint64_t seen, std::optional<std::chrono::milliseconds> limit) {
  if (generation() > seen) co_return true;
  auto executor = co_await asio::this_coro::executor;
  // The timer lives on a strand: the wake-up's cancel and the wait's start
  // are serialised there, so a signal given at any moment is never missed.
  auto strand = asio::make_strand(executor);
  auto timer = std::make_shared<asio::steady_timer>(strand);
  timer->expires_at(limit ? std::chrono::steady_clock::now() + *limit : asio::steady_timer::time_point::max());
  auto woken = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    if (generation_ > seen) co_return true;
    waiters_.emplace_back([timer, woken, strand] {
      woken->store(true);
      asio::post(strand, [timer] { timer->cancel(); });
    });
  }
  auto wait = [timer, woken]() -> Task<void> {
    if (woken->load()) co_return;
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  co_await asio::co_spawn(strand, wait, asio::use_awaitable);
  co_return woken->load() || generation() > seen;
}

Task<bool> TesselSidecarState::running() const {
  auto guard = co_await is_running->lock();
  co_return *guard;
}

Task<std::uint64_t> TesselSidecarState::idle_seconds() const {
  auto guard = co_await last_activity->lock();
  const auto since = std::chrono::steady_clock::now() - *guard;
  if (since.count() < 0) co_return 0;
  co_return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Task<bool> TesselSidecarState::wait_until_started(std::chrono::milliseconds limit) const {
  std::uint64_t seen = 0;
  bool starting = false;
  {
    auto guard = co_await is_starting->lock();
    starting = *guard;
    seen = start_finished->generation();
  }
  if (starting) {
    auto signal = start_finished;
    co_await signal->wait_after(seen, limit);
  }
  const bool up = co_await running();
  co_return up;
}

}  // namespace kestrin
