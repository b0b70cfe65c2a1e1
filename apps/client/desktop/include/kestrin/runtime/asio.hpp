#pragma once
// The parts of Boost.Asio the shell uses, and the task type of command bodies.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrin {

namespace asio = boost::asio;

// An asynchronous body: a coroutine that runs on the shared runtime.
template <class T>
using Task = asio::awaitable<T>;

}  // namespace kestrin
