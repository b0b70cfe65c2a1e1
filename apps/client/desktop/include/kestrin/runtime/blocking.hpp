#pragma once
// Blocking work (files, system calls that may wait) run off the shared
// runtime's workers: a few threads of their own, attached to the runtime's
// execution context, take the work; the task that handed it over waits
// without blocking and resumes on its own executor with the result. So a
// slow disk never keeps the runtime's workers from answering other commands.
//
// When the runtime is torn down, the threads finish the work in hand and are
// joined; the tasks waiting for it are dropped with the rest of the runtime's
// unfinished work.

#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "kestrin/runtime/asio.hpp"

namespace kestrin {

class BlockingThreads : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  static constexpr std::size_t kThreads = 4;

  explicit BlockingThreads(asio::execution_context& context)
      : asio::execution_context::service(context), pool_(kThreads) {}
  ~BlockingThreads() override { shutdown(); }

  template <class F>
  void post(F&& work) {
    asio::post(pool_, std::forward<F>(work));
  }

 private:
  // Called by the context before it destroys its queued work.
  void shutdown() override { pool_.join(); }

  asio::thread_pool pool_;
};

// Runs `work() -> R` on the blocking threads of the caller's runtime; awaiting
// gives its result (or rethrows what it threw) on the caller's executor. `R`
// must be default-constructible.
//
// `work` is taken by reference and moved from, and should be a named local
// of the awaiting task: g++ 12 can destroy a temporary of a co_await
// expression twice, so none is made here.
template <class Work, class R = std::invoke_result_t<Work&>>
asio::awaitable<R> run_blocking(Work& work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [work = std::move(work)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto& threads = asio::use_service<BlockingThreads>(
            asio::query(executor, asio::execution::context_as<asio::execution_context&>));
        threads.post([work = std::move(work), handler = std::move(handler), executor]() mutable {
          R value{};
          std::exception_ptr thrown;
          try {
            value = work();
          } catch (...) {
            thrown = std::current_exception();
          }
          asio::post(executor, [handler = std::move(handler), thrown, value = std::move(value)]() mutable {
            std::move(handler)(thrown, std::move(value));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace kestrin
