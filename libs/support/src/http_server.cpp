#include "support/http_server.hpp"
#include "support/ascii.hpp"
#include "support/unix_address.hpp"

#include <utility>

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

// Asio allocates a coroutine's frame through the frame type's own operator new
// and frees it through the matching operator delete, both of which take large
// frames from the global heap and give them back. GCC 12 sees only the inner
// ::operator new of that pair where it inlines it into a coroutine and reports
// a mismatch at the coroutine's end, which is wrong; the report can only be
// turned off where the coroutines are, so it is off for this file's (up to
// its end, which restores it for the files a unity build compiles after it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Bytes of an unread body drained before a connection that answered early is
// closed, so the client reads the answer rather than a reset.
constexpr std::size_t kLingerBytes = 1024 * 1024;

std::string fault_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown panic";
  }
}

std::optional<std::uint64_t> parse_length(const std::string* value) {
  if (value == nullptr || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Lowers the calling thread's scheduling priority by `by`, once per thread
// (a thread may lower its own priority without any privilege).
void lower_this_thread(int by) {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  const pid_t tid = ::gettid();
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (now == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::min(now + by, 19));
}

// The answer to a request head past the limit: 414 when the target is what
// makes it long, else 431.
Response oversized_head_answer(bool long_target) {
  return long_target ? Response::json(414, R"({"error":"Request target too long"})")
                     : Response::json(431, R"({"error":"Request header fields too large"})");
}

BodyError too_large() {
  return BodyError{BodyError::Kind::too_large, "length limit exceeded"};
}

// A request refused for its form: the answer, and the text for the log.
struct Refusal {
  Response answer;
  std::string why;
};

Refusal malformed(std::string_view why) {
  // Every text here needs no escaping in JSON.
  return Refusal{Response::json(400, R"({"error":"Malformed request: )" + std::string(why) + "\"}"), std::string(why)};
}

// The answer to a request head the parser refused, or none when the error is
// not about the request's form (the connection ended, a limit, ...).
// The parser refuses any version but 1.0 and 1.1 as it refuses a request line
// that ends badly: a version of the right form that this server does not
// speak is answered 505, the rest 400.
Refusal version_refusal(std::string_view buffered) {
  const auto end = buffered.find('\n');
  std::string_view line = buffered.substr(0, end);
  const bool crlf = line.ends_with('\r');
  if (crlf) line.remove_suffix(1);
  const auto space = line.rfind(' ');
  const std::string_view v = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]) &&
      !(v[5] == '1' && v[7] <= '1')) {
    return Refusal{Response::json(505, R"({"error":"HTTP version not supported"})"),
                   "HTTP version " + std::string(v.substr(5)) + " not supported"};
  }
  if (end != std::string_view::npos && !crlf) return malformed("bad line ending");
  return malformed("bad version");
}

// `buffered`: what the connection holds unparsed, the refused head first.
std::optional<Refusal> malformed_head_answer(const boost::system::error_code& ec, std::string_view buffered) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::bad_version: return version_refusal(buffered);
    case bhttp::error::bad_line_ending:
    case bhttp::error::bad_method:
    case bhttp::error::bad_target:
    case bhttp::error::bad_field:
    case bhttp::error::bad_value:
    case bhttp::error::bad_content_length:
    case bhttp::error::bad_transfer_encoding:
    case bhttp::error::bad_obs_fold: return malformed(ec.message());  // "bad method", "bad Content-Length", ...
    default: return std::nullopt;
  }
}

// What a parsed head may still be refused for: a framing the parser lets
// through that leaves the body's end in doubt (a request smuggled behind it
// could otherwise be read as the next one).
template <typename Request>
std::optional<Refusal> refused_head_answer(const Request& req) {
  const auto lengths = req.count(bhttp::field::content_length);
  if (lengths > 1 || (lengths == 1 && req[bhttp::field::content_length].find(',') != std::string_view::npos))
    return malformed("more than one Content-Length");
  if (req.count(bhttp::field::transfer_encoding) > 0) {
    if (lengths > 0) return malformed("Transfer-Encoding with Content-Length");
    if (!req.chunked()) return malformed("Transfer-Encoding does not end with chunked");
  }
  return std::nullopt;
}

// A target in absolute form ("http://host/path?query") as the path and
// query the router expects; any other target as it is.
std::string origin_form(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(target);
  const std::string scheme = ascii::lower(target.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::string(target);
  const std::string_view rest = target.substr(scheme_end + 3);
  const auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '?') return "/" + std::string(rest.substr(path));
  return std::string(rest.substr(path));
}

}  // namespace

const std::string* RequestHead::header(std::string_view name) const {
  for (const Header& h : headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

Response Response::json(unsigned status, std::string body) {
  return Response{status, "application/json", std::move(body)};
}
Response Response::text(unsigned status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body)};
}
Response Response::empty(unsigned status) {
  return Response{status, "", ""};
}

struct UnixServer::Impl {
  // Every open connection, for finding the ones that wait for a request
  // when room is needed. Declared before the I/O context: destroying that
  // destroys the connections' tasks, which leave this list.
  std::mutex conns_mutex;
  std::list<std::weak_ptr<struct Conn>> conns;
  asio::io_context io;
  asio::thread_pool work;
  asio::thread_pool priority_work;
  asio::local::stream_protocol::acceptor acceptor;
  asio::strand<asio::io_context::executor_type> accept_strand;
  asio::steady_timer slot_timer;
  Router router;
  ServerOptions options;
  std::size_t io_threads;
  std::atomic<std::size_t> active{0};
  std::mutex result_mutex;
  std::error_code result;

  Impl(Router r, ServerOptions o, std::size_t threads, std::size_t workers, std::size_t priority_workers)
      : io(static_cast<int>(threads)),
        work(workers),
        priority_work(priority_workers),
        acceptor(io),
        accept_strand(asio::make_strand(io)),
        slot_timer(accept_strand),
        router(std::move(r)),
        options(std::move(o)),
        io_threads(threads) {}

  void fault(const std::exception_ptr& e) {
    if (options.on_fault) options.on_fault(fault_text(e));
  }
  void connection_error(std::string_view text) {
    if (options.on_connection_error) options.on_connection_error(text);
  }

  asio::thread_pool& pool_for(const Plan& plan) { return plan.priority ? priority_work : work; }

  // Posts `fn` to the plan's pool; a pool's thread lowers its own
  // scheduling priority by its pool's amount the first time it runs
  // something.
  template <typename Fn>
  void post_work(const Plan& plan, Fn fn) {
    const int nice = plan.priority ? options.priority_nice : options.work_nice;
    if (nice <= 0) {
      asio::post(pool_for(plan), std::move(fn));
      return;
    }
    asio::post(pool_for(plan), [nice, fn = std::move(fn)]() mutable {
      lower_this_thread(nice);
      fn();
    });
  }

  // Runs the plan's handler where the plan says; exceptions pass through.
  awaitable<Response> run_handler(const Plan& plan, Body body) {
    if (!plan.blocking) co_return plan.handle(std::move(body));
    auto back = co_await asio::this_coro::executor;
    // The initiation is a named object, not a temporary of the co_await
    // expression: g++ 12 destroys a lambda temporary with captures in such an
    // expression twice, which here released the connection's executor once
    // more per request until it was freed under the connection.
    auto initiation = [this, &plan, back](auto handler, Body b) {
      post_work(plan, [&plan, back, handler = std::move(handler), b = std::move(b)]() mutable {
        std::exception_ptr error;
        Response response;
        try {
          response = plan.handle(std::move(b));
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(back, [handler = std::move(handler), error, response = std::move(response)]() mutable {
          handler(error, std::move(response));
        });
      });
    };
    co_return co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, Response)>(
        std::move(initiation), use_awaitable, std::move(body));
  }

  awaitable<void> accept_loop();
  awaitable<void> serve(Socket socket);
  // `head_started`: the first request's head deadline runs already.
  awaitable<void> serve_http1(std::shared_ptr<struct Conn> conn, beast::flat_buffer buffer, bool head_started);
  awaitable<void> answer_and_close(std::shared_ptr<struct Conn> conn, Response answer, std::string_view why);
  // Closes the connection that has waited longest for a request when more
  // than `keep` wait; true when one was asked to close.
  bool shed_waiting(std::size_t keep);
  std::size_t max_waiting() const {
    return options.max_waiting_connections != 0 ? options.max_waiting_connections
                                                : std::max<std::size_t>(options.max_connections / 2, 1);
  }
  awaitable<void> serve_http2(std::shared_ptr<struct Conn> conn, beast::flat_buffer buffer);
};

// One connection: its socket, its timer (idle limit or head deadline) and
// whether a handler of it is at work (the idle limit never cuts a handler's
// work; a client that stops sending is idle whatever it sent before).
struct Conn : std::enable_shared_from_this<Conn> {
  using Clock = std::chrono::steady_clock;

  Socket socket;
  asio::steady_timer idle;
  std::chrono::milliseconds limit;
  int busy = 0;
  // The timer ran out: the socket's read side is shut, and what was being
  // read will not come.
  bool timed_out = false;
  // Closed by the server to make room for another client.
  bool shed = false;
  // Waiting for a request (between requests, or while a head comes in)
  // since `waiting_since`; read by the accept loop from its own strand.
  std::atomic<bool> waiting{false};
  std::atomic<Clock::rep> waiting_since{0};
  std::list<std::weak_ptr<Conn>>::iterator entry;

  Conn(Socket s, std::chrono::milliseconds l) : socket(std::move(s)), idle(socket.get_executor()), limit(l) {}

  // Each arming and disarming counts, so that a wait that ran out just as
  // the timer was set anew (its completion already queued) does nothing.
  unsigned armed = 0;

  void arm() { arm_until(Clock::now() + limit); }
  void arm_until(Clock::time_point deadline) {
    idle.expires_at(deadline);
    idle.async_wait([self = weak_from_this(), generation = ++armed](const boost::system::error_code& ec) {
      if (ec) return;
      auto c = self.lock();
      if (!c || c->armed != generation) return;
      if (c->busy > 0) {
        c->arm();
        return;
      }
      // The write side stays open for an answer that says why.
      c->timed_out = true;
      boost::system::error_code ignored;
      c->socket.shutdown(Socket::shutdown_receive, ignored);
      c->socket.cancel(ignored);
    });
  }
  void disarm() {
    ++armed;
    idle.cancel();
  }

  void set_waiting(bool now_waiting) {
    if (now_waiting && !waiting.load()) waiting_since.store(Clock::now().time_since_epoch().count());
    waiting.store(now_waiting);
  }

  // Closes after the answer, reading a bounded rest of the request so that
  // the answer is not lost to a reset.
  awaitable<void> linger_close() {
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_send, ec);
    idle.expires_after(std::chrono::seconds(2));
    idle.async_wait([self = weak_from_this()](const boost::system::error_code& e) {
      if (e) return;
      if (auto c = self.lock()) {
        boost::system::error_code ignored;
        c->socket.cancel(ignored);
      }
    });
    std::array<char, 16384> sink{};
    std::size_t drained = 0;
    while (!ec && drained < kLingerBytes) {
      drained += co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    }
    idle.cancel();
    socket.close(ec);
  }
};

awaitable<void> UnixServer::Impl::accept_loop() {
  for (;;) {
    while (active.load() >= options.max_connections) {
      // For a client in the backlog, room is made by closing a connection
      // that waits for a request; only while every connection is at work (or
      // its request is on its way) does the client wait there. Woken when a
      // connection ends, and now and then to look again.
      pollfd pending{acceptor.native_handle(), POLLIN, 0};
      const bool shedding = ::poll(&pending, 1, 0) == 1 && shed_waiting(0);
      slot_timer.expires_after(shedding ? std::chrono::seconds(1) : std::chrono::milliseconds(250));
      boost::system::error_code ignored;
      co_await slot_timer.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
    boost::system::error_code ec;
    Socket socket(asio::make_strand(io));
    co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted ||
        ec == asio::error::connection_aborted) {
      continue;
    }
    if (ec) {
      {
        std::lock_guard lock(result_mutex);
        result = ec;
      }
      io.stop();
      co_return;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    if (options.accept_check) {
      if (auto ok = options.accept_check(socket.native_handle()); !ok) {
        if (options.on_refused) options.on_refused(ok.error());
        socket.close(ec);
        continue;
      }
    }
    active.fetch_add(1);
    shed_waiting(max_waiting());
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), [this](const std::exception_ptr& e) {
      if (e) fault(e);
      active.fetch_sub(1);
      asio::post(accept_strand, [this] { slot_timer.cancel(); });
    });
  }
}

bool UnixServer::Impl::shed_waiting(std::size_t keep) {
  const auto now = Conn::Clock::now();
  std::shared_ptr<Conn> oldest;
  Conn::Clock::rep oldest_since = 0;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(conns_mutex);
    for (const auto& weak : conns) {
      auto c = weak.lock();
      if (!c || !c->waiting.load()) continue;
      const auto since = c->waiting_since.load();
      if (now - Conn::Clock::time_point(Conn::Clock::duration(since)) < options.waiting_grace) continue;
      ++waiting;
      if (!oldest || since < oldest_since) {
        oldest = std::move(c);
        oldest_since = since;
      }
    }
  }
  if (waiting <= keep || !oldest) return false;
  // On the connection's own strand: by then it may have started on a
  // request, and then it stays.
  asio::post(oldest->socket.get_executor(), [c = oldest] {
    if (!c->waiting.load() || c->shed) return;
    c->shed = true;
    c->set_waiting(false);
    boost::system::error_code ignored;
    c->socket.shutdown(Socket::shutdown_both, ignored);
    c->socket.cancel(ignored);
  });
  return true;
}

awaitable<void> UnixServer::Impl::serve(Socket socket) {
  auto conn = std::make_shared<Conn>(std::move(socket), options.idle_timeout);
  {
    std::lock_guard lock(conns_mutex);
    conn->entry = conns.insert(conns.end(), conn);
  }
  // Leaves the list however the task ends (also when the I/O context is
  // destroyed with the task suspended).
  struct Registered {
    Impl* impl;
    std::shared_ptr<Conn> conn;
    ~Registered() {
      std::lock_guard lock(impl->conns_mutex);
      impl->conns.erase(conn->entry);
    }
  } registered{this, conn};

  beast::flat_buffer buffer;
  // The first bytes tell the protocol: the HTTP/2 preface, or anything else.
  // The first byte may be long in coming (the idle limit); from it on the
  // head deadline runs.
  conn->set_waiting(true);
  conn->arm();
  bool head_started = false;
  for (;;) {
    const auto data = buffer.data();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const std::size_t n = std::min(seen.size(), kPreface.size());
    if (seen.substr(0, n) != kPreface.substr(0, n)) break;
    if (seen.size() >= kPreface.size()) {
      co_await serve_http2(conn, std::move(buffer));
      co_return;
    }
    boost::system::error_code ec;
    const std::size_t got =
        co_await conn->socket.async_read_some(buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
    buffer.commit(got);
    if (!head_started && buffer.size() > 0) {
      head_started = true;
      conn->arm_until(Conn::Clock::now() + options.head_timeout);
    }
    if (ec || conn->timed_out || conn->shed) {
      if (conn->shed) co_return;
      if (conn->timed_out && buffer.size() > 0) connection_error("request head not complete in time");
      else if (buffer.size() > 0 && ec != asio::error::eof) connection_error(ec.message());
      else if (buffer.size() > 0) connection_error("connection closed before message completed");
      co_return;
    }
  }
  co_await serve_http1(conn, std::move(buffer), head_started);
}

// Answers a request that cannot be served and closes the connection. The
// rest of what the client sends is drained for a moment, so that it reads
// the answer rather than a reset.
awaitable<void> UnixServer::Impl::answer_and_close(std::shared_ptr<Conn> conn, Response answer, std::string_view why) {
  connection_error(why);
  conn->set_waiting(false);
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), 11};
  res.set(bhttp::field::content_type, answer.content_type);
  res.body() = std::move(answer.body);
  res.keep_alive(false);
  res.prepare_payload();
  boost::system::error_code ec;
  // A client that reads nothing holds the answer up no longer than the
  // idle limit.
  conn->arm();
  co_await bhttp::async_write(conn->socket, res, asio::redirect_error(use_awaitable, ec));
  conn->disarm();
  if (ec) co_return;
  co_await conn->linger_close();
}

awaitable<void> UnixServer::Impl::serve_http1(std::shared_ptr<Conn> conn, beast::flat_buffer buffer,
                                              bool head_started) {
  const auto head_limit_text = [this] {
    return "request head not complete within " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(options.head_timeout).count()) + " ms";
  };
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    conn->set_waiting(true);
    if (!head_started) {
      if (buffer.size() == 0) {
        // Between requests: the idle limit, until the next one begins.
        conn->arm();
        const std::size_t got =
            co_await conn->socket.async_read_some(buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
        buffer.commit(got);
        if (ec || got == 0 || conn->timed_out || conn->shed) {
          if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted &&
              ec != asio::error::connection_reset && !conn->timed_out && !conn->shed)
            connection_error(ec.message());
          co_return;
        }
      }
      conn->arm_until(Conn::Clock::now() + options.head_timeout);
    }
    head_started = false;
    co_await bhttp::async_read_header(conn->socket, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (conn->shed) co_return;
    if (conn->timed_out) {
      co_await answer_and_close(conn, Response::json(408, R"({"error":"Request head not complete in time"})"),
                                head_limit_text());
      co_return;
    }
    if (ec == bhttp::error::end_of_stream) co_return;  // closed between requests
    if (ec == bhttp::error::header_limit) {
      // The parser keeps the request line once it has read all of it.
      const bool long_target = parser.get().target().empty();
      co_await answer_and_close(conn, oversized_head_answer(long_target),
                                long_target ? "request target too long" : "request header fields too large");
      co_return;
    }
    if (ec) {
      const auto held = buffer.data();
      if (auto refusal =
              malformed_head_answer(ec, std::string_view(static_cast<const char*>(held.data()), held.size()))) {
        co_await answer_and_close(conn, std::move(refusal->answer), refusal->why);
        co_return;
      }
      if (ec != asio::error::operation_aborted) connection_error(ec.message());
      co_return;
    }
    conn->set_waiting(false);
    auto& req = parser.get();
    if (auto refusal = refused_head_answer(req)) {
      conn->disarm();
      co_await answer_and_close(conn, std::move(refusal->answer), refusal->why);
      co_return;
    }
    RequestHead head;
    head.method = std::string(req.method_string());
    head.target = origin_form(std::string_view(req.target().data(), req.target().size()));
    head.version = 11;
    for (const auto& field : req)
      head.headers.push_back({ascii::lower(std::string_view(field.name_string().data(), field.name_string().size())),
                              std::string(field.value())});
    bool keep_alive = req.keep_alive();

    conn->disarm();
    Plan plan = router(head);
    Response response;
    bool body_unread = !parser.is_done();
    if (plan.answer) {
      response = std::move(*plan.answer);
      if (body_unread) keep_alive = false;
    } else {
      Body body = std::string();
      const auto length = parser.content_length();
      if (body_unread && length && *length > options.body_limit) {
        body = std::unexpected(too_large());
        keep_alive = false;
      } else if (body_unread) {
        parser.body_limit(options.body_limit);
        if (const std::string* expect = head.header("expect");
            expect != nullptr && ascii::lower(*expect) == "100-continue") {
          // The client waits for this before it sends the body.
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(conn->socket, asio::buffer(kContinue.data(), kContinue.size()),
                                     asio::redirect_error(use_awaitable, ec));
          if (ec) co_return;
        }
        conn->arm();
        co_await bhttp::async_read(conn->socket, buffer, parser, asio::redirect_error(use_awaitable, ec));
        conn->disarm();
        if (conn->timed_out) co_return;  // the body stopped coming
        if (ec == bhttp::error::body_limit) {
          body = std::unexpected(too_large());
          keep_alive = false;
        } else if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
                   ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
                   ec == asio::error::broken_pipe) {
          if (ec != asio::error::operation_aborted) connection_error(ec.message());
          co_return;
        } else if (ec) {
          body = std::unexpected(BodyError{BodyError::Kind::unreadable, ec.message()});
          keep_alive = false;
        } else {
          body_unread = false;
          body = std::move(parser.get().body());
        }
      }
      // Only the handler's work holds the idle limit off: a client that
      // stops sending its body mid-way is idle like any other.
      conn->busy++;
      try {
        response = co_await run_handler(plan, std::move(body));
      } catch (...) {
        // The request gets no answer and its connection ends.
        fault(std::current_exception());
        co_return;
      }
      conn->busy--;
    }

    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), 11};
    if (!response.content_type.empty()) res.set(bhttp::field::content_type, response.content_type);
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    // A client that stops reading its answer is idle too.
    conn->arm();
    co_await bhttp::async_write(conn->socket, res, asio::redirect_error(use_awaitable, ec));
    conn->disarm();
    if (ec) {
      if (ec != asio::error::operation_aborted && ec != asio::error::broken_pipe) connection_error(ec.message());
      co_return;
    }
    if (!keep_alive) {
      if (body_unread) co_await conn->linger_close();
      else conn->socket.shutdown(Socket::shutdown_send, ec);
      co_return;
    }
  }
}

// ---- HTTP/2 -------------------------------------------------------------------------

namespace {

// Bytes a head's field takes against the head limit: as it would be
// written in an HTTP/1.1 head ("name: value" and a line end).
constexpr std::size_t kFieldOverhead = 4;
// The request line's bytes besides its method and target.
constexpr std::size_t kRequestLineOverhead = std::string_view(" HTTP/1.1\r\n").size() + 1;

struct H2Stream {
  RequestHead head;
  // The head's size against the limit; once past it the head's fields are
  // no longer kept (the stream is answered from the sizes alone).
  std::size_t head_bytes = 0;
  std::size_t method_bytes = 0;
  std::size_t target_bytes = 0;
  bool head_too_large = false;
  std::string body;
  bool too_large = false;
  bool planned = false;
  bool dispatched = false;
  Plan plan;
  std::string out;
  std::size_t out_offset = 0;
};

struct H2Conn : std::enable_shared_from_this<H2Conn> {
  UnixServer::Impl* server = nullptr;
  std::shared_ptr<Conn> conn;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
  bool writing = false;
  bool closed = false;

  ~H2Conn() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  awaitable<void> flush() {
    if (writing || closed) co_return;
    writing = true;
    std::string out;
    for (;;) {
      out.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) {
          closed = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() >= 65536) break;
      }
      if (out.empty()) break;
      boost::system::error_code ec;
      co_await asio::async_write(conn->socket, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
      if (ec) {
        closed = true;
        break;
      }
    }
    writing = false;
  }

  void submit(std::int32_t id, const std::shared_ptr<H2Stream>& stream, Response response) {
    if (closed || !streams.contains(id)) return;
    stream->out = std::move(response.body);
    stream->out_offset = 0;
    const std::string status = std::to_string(response.status);
    const std::string length = std::to_string(stream->out.size());
    auto nv = [](const std::string& name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kStatus = ":status", kType = "content-type", kLength = "content-length";
    std::vector<nghttp2_nv> headers{nv(kStatus, status)};
    if (!response.content_type.empty()) headers.push_back(nv(kType, response.content_type));
    headers.push_back(nv(kLength, length));
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t room,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* s = static_cast<H2Stream*>(source->ptr);
      const std::size_t n = std::min(room, s->out.size() - s->out_offset);
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes of the body, not a string.
      std::memcpy(buf, s->out.data() + s->out_offset, n);
      s->out_offset += n;
      if (s->out_offset == s->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(session, id, headers.data(), headers.size(), &provider);
  }

  void plan(std::int32_t id, const std::shared_ptr<H2Stream>& stream);
  void dispatch(std::int32_t id, const std::shared_ptr<H2Stream>& stream);
};

std::shared_ptr<H2Stream> find_stream(H2Conn* c, std::int32_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second;
}

}  // namespace

void H2Conn::plan(std::int32_t id, const std::shared_ptr<H2Stream>& stream) {
  stream->planned = true;
  if (stream->head_too_large) {
    // As over HTTP/1.1: 414 when the request line alone would pass the
    // limit, else 431; only this stream is refused.
    stream->dispatched = true;
    const bool long_target = stream->method_bytes + stream->target_bytes + kRequestLineOverhead > kHeaderLimit;
    submit(id, stream, oversized_head_answer(long_target));
    return;
  }
  try {
    stream->plan = server->router(stream->head);
  } catch (...) {
    server->fault(std::current_exception());
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    stream->dispatched = true;
    return;
  }
  if (stream->plan.answer) {
    stream->dispatched = true;
    submit(id, stream, std::move(*stream->plan.answer));
    return;
  }
  if (auto length = parse_length(stream->head.header("content-length"));
      length && *length > server->options.body_limit) {
    stream->too_large = true;
  }
}

void H2Conn::dispatch(std::int32_t id, const std::shared_ptr<H2Stream>& stream) {
  if (stream->dispatched) return;
  stream->dispatched = true;
  Body body = stream->too_large ? Body(std::unexpected(too_large())) : Body(std::move(stream->body));
  conn->busy++;
  auto self_conn = conn;
  // The completion holds the connection; after it closed, the answer is dropped.
  auto complete = [self = shared_from_this(), id, stream, self_conn](std::optional<Response> response) {
    self_conn->busy--;
    if (self->closed) return;
    if (response) self->submit(id, stream, std::move(*response));
    else if (self->streams.contains(id))
      nghttp2_submit_rst_stream(self->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    asio::co_spawn(
        self_conn->socket.get_executor(), [self]() -> awaitable<void> { co_await self->flush(); }, asio::detached);
  };
  auto run = [srv = server, stream, b = std::move(body)]() mutable -> std::optional<Response> {
    try {
      return stream->plan.handle(std::move(b));
    } catch (...) {
      srv->fault(std::current_exception());
      return std::nullopt;
    }
  };
  if (!stream->plan.blocking) {
    complete(run());
    return;
  }
  server->post_work(stream->plan, [run = std::move(run), complete = std::move(complete), self_conn]() mutable {
    auto response = run();
    asio::post(
        self_conn->socket.get_executor(),
        [complete = std::move(complete), response = std::move(response)]() mutable { complete(std::move(response)); });
  });
}

awaitable<void> UnixServer::Impl::serve_http2(std::shared_ptr<Conn> conn, beast::flat_buffer buffer) {
  auto h2 = std::make_shared<H2Conn>();
  h2->server = this;
  h2->conn = conn;

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
        auto* c = static_cast<H2Conn*>(user);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          auto s = std::make_shared<H2Stream>();
          s->head.version = 20;
          c->streams[frame->hd.stream_id] = std::move(s);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks,
      [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) -> int {
        auto* c = static_cast<H2Conn*>(user);
        auto s = find_stream(c, frame->hd.stream_id);
        if (!s || s->planned) return 0;
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        if (n == ":method") s->method_bytes = valuelen;
        else if (n == ":path") s->target_bytes = valuelen;
        s->head_bytes += namelen + valuelen + kFieldOverhead;
        if (s->head_too_large || s->head_bytes > kHeaderLimit) {
          // Decoding goes on (the connection's header table depends on
          // it), but nothing more of this head is kept.
          if (!s->head_too_large) s->head = RequestHead{{}, {}, {}, 20};
          s->head_too_large = true;
          return 0;
        }
        const std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method") s->head.method = v;
        else if (n == ":path") s->head.target = v;
        else if (!n.starts_with(":")) s->head.headers.push_back({std::string(n), v});
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks,
      [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
         void* user) -> int {
        auto* c = static_cast<H2Conn*>(user);
        auto s = find_stream(c, id);
        if (!s || s->dispatched || s->too_large) return 0;
        if (s->body.size() + len > c->server->options.body_limit) {
          s->too_large = true;
          s->body.clear();
          return 0;
        }
        s->body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
        auto* c = static_cast<H2Conn*>(user);
        const std::int32_t id = frame->hd.stream_id;
        auto s = find_stream(c, id);
        if (!s) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && !s->planned && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0)
          c->plan(id, s);
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && s->planned) {
          c->dispatch(id, s);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) -> int {
        static_cast<H2Conn*>(user)->streams.erase(id);
        return 0;
      });
  nghttp2_session_server_new(&h2->session, callbacks, h2.get());
  nghttp2_session_callbacks_del(callbacks);

  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(h2->session, NGHTTP2_FLAG_NONE, settings, 1);

  auto feed = [&](const void* data, std::size_t size) -> bool {
    const ssize_t r = nghttp2_session_mem_recv(h2->session, static_cast<const std::uint8_t*>(data), size);
    if (r < 0) {
      connection_error(nghttp2_strerror(static_cast<int>(r)));
      return false;
    }
    return true;
  };
  bool ok = feed(buffer.data().data(), buffer.size());
  buffer.consume(buffer.size());
  std::array<char, 16384> chunk{};
  while (ok) {
    co_await h2->flush();
    if (h2->closed) break;
    if (nghttp2_session_want_read(h2->session) == 0 && nghttp2_session_want_write(h2->session) == 0) break;
    conn->set_waiting(h2->streams.empty() && conn->busy == 0);
    conn->arm();
    boost::system::error_code ec;
    const std::size_t n =
        co_await conn->socket.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    if (conn->shed) break;
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != asio::error::connection_reset)
        connection_error(ec.message());
      break;
    }
    ok = feed(chunk.data(), n);
    if (!h2->streams.empty() || conn->busy > 0) conn->set_waiting(false);
  }
  // Also after a failed read: the session may hold the GOAWAY that tells
  // the client why its connection ends.
  co_await h2->flush();
  h2->closed = true;
  conn->disarm();
  boost::system::error_code ignored;
  conn->socket.close(ignored);
}

// ---- the server -------------------------------------------------------------------------

UnixServer::UnixServer() = default;
UnixServer::~UnixServer() {
  if (impl_) {
    impl_->io.stop();
    impl_->work.stop();
    impl_->priority_work.stop();
    impl_->work.join();
    impl_->priority_work.join();
  }
}

std::expected<std::unique_ptr<UnixServer>, std::error_code> UnixServer::bind(const std::filesystem::path& path,
                                                                             Router router, ServerOptions options,
                                                                             BindOptions bind_options) {
  const std::string& p = path.native();
  const auto addr = unix_address(p);
  if (p.size() >= bind_options.max_path_bytes || !addr) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t io_threads = options.io_threads != 0 ? options.io_threads : cpus;
  const std::size_t workers = options.work_threads != 0 ? options.work_threads : std::max<std::size_t>(cpus, 4);
  const std::size_t priority_workers =
      options.priority_threads != 0 ? options.priority_threads : std::max<std::size_t>(workers / 2, 2);
  std::unique_ptr<UnixServer> server(new UnixServer());
  server->impl_ = std::make_unique<Impl>(std::move(router), std::move(options), io_threads, workers, priority_workers);
  Impl& impl = *server->impl_;

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // The socket file is created without access for others: no moment passes
  // in which another user could connect before the mode is set.
  const mode_t previous = ::umask(0777 & ~bind_options.mode);
  const int bound = ::bind(fd, as_sockaddr(*addr), sizeof(*addr));
  const int bind_errno = errno;
  ::umask(previous);
  if (bound != 0) {
    ::close(fd);
    return std::unexpected(std::error_code(bind_errno, std::system_category()));
  }
  ::chmod(p.c_str(), bind_options.mode);
  if (::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  boost::system::error_code ec;
  impl.acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
  return server;
}

std::error_code UnixServer::run() {
  Impl& impl = *impl_;
  asio::co_spawn(impl.accept_strand, impl.accept_loop(), [&impl](const std::exception_ptr& e) {
    if (e) impl.fault(e);
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl.io_threads; ++i) threads.emplace_back([&impl] { impl.io.run(); });
  impl.io.run();
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl.result_mutex);
  return impl.result;
}

void UnixServer::stop() {
  impl_->io.stop();
}

void UnixServer::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

std::size_t UnixServer::connections() const {
  return impl_->active.load();
}

}  // namespace support::http
#pragma GCC diagnostic pop
