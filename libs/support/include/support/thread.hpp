// Running work on a thread of a chosen stack size and waiting for it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace support {

namespace detail {
// Starts `body(arg)` on a new thread with a stack of `stack_bytes`, joins it;
// the system's error text when the thread cannot be created.
std::expected<void, std::string> run_joined_thread(std::size_t stack_bytes, void (*body)(void*), void* arg);
}  // namespace detail

// Runs `fn` on a new thread with a stack of `stack_bytes` and answers its
// result once the thread has ended.
template <class F>
std::expected<std::invoke_result_t<F&>, std::string> run_on_thread_with_stack(std::size_t stack_bytes, F&& fn) {
  using R = std::invoke_result_t<F&>;
  struct Call {
    std::remove_reference_t<F>* fn;
    std::optional<R> result;
  } call{&fn, std::nullopt};
  auto started = detail::run_joined_thread(
      stack_bytes,
      [](void* p) {
        auto* c = static_cast<Call*>(p);
        c->result.emplace((*c->fn)());
      },
      &call);
  if (!started) return std::unexpected(started.error());
  return std::move(*call.result);
}

// Starts `body` on a new detached thread with a stack of `stack_bytes`;
// nobody waits for it. The system's error text when the thread cannot be
// created (`body` is then dropped unrun).
std::expected<void, std::string> start_detached_thread(std::size_t stack_bytes, std::function<void()> body);

}  // namespace support
