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

// Asio allocates a coroutine's frame through the frame type's own operator new
// and frees it through the matching operator delete, both of which take large
// frames from the global heap and give them back. GCC 12 sees only the inner
// ::operator new of that pair where it inlines it into a coroutine and reports
// a mismatch at the coroutine's end, which is wrong. The report is made in the
// coroutine, not in Asio's headers, so it can only be turned off there: it is
// off for the rest of every file that includes this header to write tasks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrin {

namespace asio = boost::asio;

// An asynchronous body: a coroutine that runs on the shared runtime.
template <class T>
using Task = asio::awaitable<T>;

}  // namespace kestrin
