// An HTTP server on a unix socket: HTTP/1.1 (keep-alive, requests of one
// connection answered in order) and HTTP/2 with prior knowledge on the same
// socket, told apart by the first bytes a client sends.
//
// A request is decided in two steps. Its head (method, target, headers) goes
// to the router first, which either answers at once (unknown path, wrong
// method, wrong content type, a body declared too large) or names the work to
// run; only then is the body read, whole and bounded. Work marked blocking
// runs on a pool of its own, so a slow handler never holds up the threads
// that read and write the sockets (and quick answers such as a health probe
// keep coming while every worker is busy). Work marked for the priority lane
// runs on threads of its own as well, so it never waits behind a queue of
// ordinary work.
//
// Every accepted connection passes the owner's check first (the peer's user
// id); the number of connections served at once is bounded. A connection
// idle longer than the idle limit is closed, and a request head must arrive
// whole within the head limit however its bytes trickle in (408, then the
// connection closes). Connections that wait for a request are the first to
// go when room is needed: past a share of the bound the one that has waited
// longest is closed, and at the bound new clients wait in the listen backlog
// only while every connection is at work.
//
// A malformed HTTP/1.1 request (bad framing, a bad request line or field)
// is answered 400, an HTTP major version other than 1 is answered 505, and
// the connection closes. A target in absolute form reaches the router as
// its path and query.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace support::http {

struct Header {
  std::string name;  // lower case
  std::string value;
};

struct RequestHead {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<Header> headers;
  int version = 11;  // 11 or 20
  // The first value of a header (name in lower case), or none.
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;

  static Response json(unsigned status, std::string body);
  static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
  static Response empty(unsigned status);
};

// Why a body could not be read whole.
struct BodyError {
  enum class Kind { too_large, unreadable };
  Kind kind = Kind::unreadable;
  std::string message;
};

using Body = std::expected<std::string, BodyError>;

// What to do with a request once its head is known.
struct Plan {
  // An answer decided from the head alone; the body is not read.
  std::optional<Response> answer;
  // Otherwise the body is read (at most the server's body limit) and handed
  // over, or the reason it could not be read.
  std::function<Response(Body body)> handle;
  // Run `handle` on the work pool (anything that may block).
  bool blocking = true;
  // Blocking work that must not queue behind the work pool: it runs on the
  // priority lane's own threads.
  bool priority = false;
};

using Router = std::function<Plan(const RequestHead& head)>;

struct ServerOptions {
  std::size_t io_threads = 0;        // 0: one per processor
  std::size_t work_threads = 0;      // 0: one per processor, at least 4
  std::size_t priority_threads = 0;  // 0: half the work threads, at least 2
  // The work pool's threads run this much lower in the scheduler's favour
  // (nice) than the rest of the process, so the priority lane's work takes
  // the processors first when both want them. 0: the same.
  int work_nice = 0;
  // The same for the priority lane's threads. Below `work_nice`, the lane
  // still goes first at the processors while the threads that read and
  // write the sockets (and answer what needs no pool) go before both.
  int priority_nice = 0;
  std::size_t max_connections = 256;
  std::size_t body_limit = 4 * 1024 * 1024;
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(2)};
  // From a request's first byte to the end of its head.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
  // Connections waiting for a request beyond this many are closed, longest
  // waiting first. 0: half of `max_connections`.
  std::size_t max_waiting_connections = 0;
  // A connection counts as waiting (and may be closed to make room) only
  // once it has waited this long, so a client whose request is on its way
  // is never cut off.
  std::chrono::milliseconds waiting_grace{std::chrono::seconds(1)};
  // Called with every accepted socket before anything is read; an error
  // closes the connection (its text goes to `on_refused`).
  std::function<std::expected<void, std::string>(int fd)> accept_check;
  std::function<void(std::string_view reason)> on_refused;
  // A connection that ended with an error (malformed request, reset, ...).
  std::function<void(std::string_view error)> on_connection_error;
  // A handler that threw: the request gets no answer, its connection (HTTP/1.1)
  // or stream (HTTP/2) ends, everything else goes on.
  std::function<void(std::string_view what)> on_fault;
};

// Binding failures: an invalid path (NUL byte, `max_path_bytes` or longer)
// is std::errc::invalid_argument.
struct BindOptions {
  std::size_t max_path_bytes = 104;
  unsigned mode = 0600;
};

class UnixServer {
 public:
  ~UnixServer();
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;

  // Creates the socket (non-blocking, close-on-exec) at `path` with the
  // given mode, listening with the system's largest backlog.
  static std::expected<std::unique_ptr<UnixServer>, std::error_code> bind(const std::filesystem::path& path,
                                                                          Router router, ServerOptions options,
                                                                          BindOptions bind_options = {});

  // Serves until an accept fails (returned) or `stop` is called (no error).
  std::error_code run();
  void stop();

  // Runs `fn` on the server's timer after `delay` (from any thread).
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn);

  std::size_t connections() const;

  struct Impl;

 private:
  UnixServer();
  std::unique_ptr<Impl> impl_;
};

}  // namespace support::http
