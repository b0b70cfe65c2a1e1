#pragma once
// Blocking work run on a thread of its own, so that it does not hold one of
// the shared runtime's few workers for as long as it lasts (a streamed answer
// can take minutes); the task that started it waits without blocking and
// resumes on its own executor with the result.
//
// The threads belong to the runtime's execution context. When the runtime is
// torn down, every one still running is asked to stop through its stop token
// and joined, and the tasks waiting for them are dropped with the rest of the
// runtime's unfinished work: none outlives the application.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "kestrin/runtime/asio.hpp"

namespace kestrin {

class OwnThreads : public asio::execution_context::service {
 public:
  // NOLINTNEXTLINE(cert-err58-cpp): Asio's service key; its constructor throws nothing.
  static inline asio::execution_context::id id;

  explicit OwnThreads(asio::execution_context& context) : asio::execution_context::service(context) {}
  ~OwnThreads() override { shutdown(); }

  // Runs `work` on a new thread; once it has returned, `resume` is posted to
  // `executor`. Threads whose work has ended are joined here, on the next
  // start, or when the context shuts down.
  void start(asio::any_io_executor executor, std::move_only_function<void(std::stop_token)> work,
             std::move_only_function<void()> resume) {
    std::vector<std::shared_ptr<Entry>> ended;
    {
      std::lock_guard lock(mutex_);
      // Nothing can start once the context is being destroyed: no task runs then.
      if (stopped_) return;
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second->ended) {
          ended.push_back(std::move(it->second));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      const std::uint64_t number = next_++;
      auto entry = std::make_shared<Entry>();
      entry->executor = std::move(executor);
      entry->resume = std::move(resume);
      // The thread's last step waits for this lock, so it finds its entry whole.
      entry->thread = std::jthread([this, number, work = std::move(work)](std::stop_token stop) mutable {
        work(std::move(stop));
        work = nullptr;
        finish(number);
      });
      entries_.emplace(number, std::move(entry));
    }
    for (auto& e : ended) e->thread.join();
  }

 private:
  struct Entry {
    std::jthread thread;
    asio::any_io_executor executor;
    std::move_only_function<void()> resume;
    bool ended = false;
  };

  // Called by the context before it destroys its queued work, and again (to
  // no effect) by the destructor.
  void shutdown() override {
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      entries.swap(entries_);
    }
    for (auto& [number, entry] : entries) entry->thread.request_stop();
    for (auto& [number, entry] : entries)
      if (entry->thread.joinable()) entry->thread.join();
    // Dropping a `resume` that was never posted drops the task waiting on it.
    entries.clear();
  }

  void finish(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(number);
    if (it == entries_.end()) return;
    it->second->ended = true;
    // Posted under the lock, so a shutdown cannot pass in between and destroy
    // the context under it.
    asio::post(it->second->executor, std::exchange(it->second->resume, nullptr));
  }

  std::mutex mutex_;
  bool stopped_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
};

// Runs `work(std::stop_token) -> R` on a thread of its own; awaiting the
// answer resumes the calling task on its executor with the result, or throws
// there what `work` threw. The stop token is set only when the runtime shuts
// down, and the task is then dropped, not resumed. `R` must be
// default-constructible.
//
// Not itself a coroutine: `work` (taken by reference and moved from) goes
// straight into the thread, never through a coroutine frame of its own.
template <class R, class Work>
asio::awaitable<R> run_on_own_thread(Work& work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [work = std::move(work)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto& threads =
            asio::use_service<OwnThreads>(asio::query(executor, asio::execution::context_as<asio::execution_context&>));
        struct Outcome {
          R value{};
          std::exception_ptr thrown;
        };
        auto outcome = std::make_shared<Outcome>();
        threads.start(
            executor,
            [outcome, work = std::move(work)](std::stop_token stop) mutable {
              try {
                outcome->value = work(std::move(stop));
              } catch (...) {
                outcome->thrown = std::current_exception();
              }
            },
            [outcome, handler = std::move(handler)]() mutable {
              std::move(handler)(outcome->thrown, std::move(outcome->value));
            });
      },
      asio::use_awaitable);
}

}  // namespace kestrin
