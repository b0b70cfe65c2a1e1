// The unix-socket HTTP client against scripted listeners on real sockets:
// the request it writes, how it cuts and reads the reply, its deadlines, the
// errors of a missing or silent service, and the listener check.
#include "support/http_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "support/fd.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/unix_address.hpp"

namespace {

namespace fs = std::filesystem;
using namespace support::http;
using namespace std::chrono_literals;

using support::testing::TempDir;

support::UniqueFd listen_on(const fs::path& path, bool listening = true) {
  support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = support::unix_address(path.c_str()).value();
  EXPECT_EQ(::bind(fd.get(), support::as_sockaddr(addr), sizeof addr), 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 16), 0);
  }
  return fd;
}

// Accepts one connection, reads the request until its head (and the body of
// the declared length) is in, writes `reply` and closes unless told to hold
// the connection open. The request text comes back through the future.
struct ScriptedServer {
  ScriptedServer(const fs::path& path, std::string reply, bool close_after = true) : fd(listen_on(path)) {
    thread = std::thread([this, reply = std::move(reply), close_after] {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) {
        request.set_value("");
        return;
      }
      support::UniqueFd conn(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string got;
      char buf[4096];
      for (;;) {
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::size_t length = 0;
          if (const auto at = got.find("Content-Length: "); at != std::string::npos && at < head_end)
            length = std::stoul(got.substr(at + 16));
          if (got.size() >= head_end + 4 + length) break;
        }
        const ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      request.set_value(got);
      std::string_view out = reply;
      while (!out.empty()) {
        const ssize_t n = ::send(conn.get(), out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      if (!close_after) {
        // Held open until the client gives up.
        pollfd q{conn.get(), POLLIN, 0};
        ::poll(&q, 1, 20'000);
      }
    });
  }
  ~ScriptedServer() { thread.join(); }

  support::UniqueFd fd;
  std::promise<std::string> request;
  std::thread thread;
};

ClientOptions quick(std::chrono::milliseconds timeout = 10s) {
  ClientOptions options;
  options.timeout = timeout;
  return options;
}

TEST(HttpClient, WritesTheRequestTextWithAndWithoutABody) {
  TempDir dir;
  const fs::path socket = dir.path() / "s.sock";
  {
    ScriptedServer server(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    auto reply = unix_request(socket.string(), {"POST", "/ingest/content", std::string_view(R"({"a":1})")}, quick());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(server.request.get_future().get(),
              "POST /ingest/content HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "{}");
  }
  fs::remove(socket);
  {
    ScriptedServer server(socket, "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\"}");
    auto reply = unix_request(socket.string(), {"GET", "/health", std::nullopt}, quick());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(server.request.get_future().get(),
              "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  }
}

TEST(HttpClient, CutsTheReplyAtTheFirstBlankLineAndReadsTheStatusWord) {
  struct Case {
    std::string reply;
    std::optional<unsigned> status;  // none: a bad reply
    std::string body_or_error;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nx\r\n\r\ny", 200, "x\r\n\r\ny"},
      {"HTTP/1.0 200 OK\r\n\r\nbody", 200, "body"},
      {"HTTP/1.1 +201 Created\r\n\r\n", 201, ""},
      {"HTTP/1.1 404 Not Found\nX: y\r\n\r\n{}", 404, "{}"},
      {"HTTP/1.1   503   \r\n", 503, ""},
      {"HTTP/1.1 204 No Content", 204, ""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", std::nullopt, "Invalid status code: 2x0"},
      {"HTTP/1.1 70000 Big\r\n\r\n", std::nullopt, "Invalid status code: 70000"},
      {"HTTP/1.1\r\n\r\n", std::nullopt, "Invalid status code: HTTP/1.1"},
      {"", std::nullopt, "Missing HTTP status line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200, "2\r\n{}\r\n0\r\n\r\n"},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    const fs::path socket = dir.path() / ("s" + std::to_string(n++) + ".sock");
    ScriptedServer server(socket, c.reply);
    auto reply = unix_request(socket.string(), {"GET", "/x", std::nullopt}, quick());
    SCOPED_TRACE(c.reply);
    if (c.status) {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->status, *c.status);
      EXPECT_EQ(reply->body, c.body_or_error);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, ClientError::Kind::bad_reply);
      EXPECT_EQ(reply.error().message, c.body_or_error);
    }
  }
}

TEST(HttpClient, AReplyThatIsNotUtf8IsAReadFailure) {
  TempDir dir;
  const fs::path socket = dir.path() / "s.sock";
  ScriptedServer server(socket, "HTTP/1.1 200 OK\r\n\r\n\xff\xfe");
  auto reply = unix_request(socket.string(), {"GET", "/x", std::nullopt}, quick());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ClientError::Kind::read);
  EXPECT_EQ(reply.error().message, "stream did not contain valid UTF-8");
}

TEST(HttpClient, AServerThatNeverClosesTimesOutEvenAfterAWholeReply) {
  TempDir dir;
  const fs::path socket = dir.path() / "s.sock";
  ScriptedServer server(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", /*close_after=*/false);
  const auto started = std::chrono::steady_clock::now();
  auto reply = unix_request(socket.string(), {"GET", "/x", std::nullopt}, quick(300ms));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ClientError::Kind::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

// The deadline covers the whole request: a connect that waits for room in a
// full backlog and a reply that comes late are together held to one timeout,
// though each alone would fit in it.
TEST(HttpClient, OneDeadlineCoversConnectingWritingAndReading) {
  TempDir dir;
  const fs::path socket = dir.path() / "s.sock";
  support::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = support::unix_address(socket.c_str()).value();
  ASSERT_EQ(::bind(listener.get(), support::as_sockaddr(addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // One connection fills the backlog, so the client's connect must wait.
  support::UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(filler.get(), support::as_sockaddr(addr), sizeof addr), 0);

  constexpr auto kPhase = 1500ms;  // each phase alone is shorter than the 2 s timeout
  std::atomic<bool> asked{false};
  std::thread server([&] {
    std::this_thread::sleep_for(kPhase);
    support::UniqueFd first(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) return;
    support::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[4096];
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    asked = true;
    std::this_thread::sleep_for(kPhase);
    const std::string_view reply = "HTTP/1.1 200 OK\r\n\r\n{}";
    (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  auto reply = unix_request(socket.string(), {"GET", "/health", std::nullopt}, quick(2s));
  server.join();
  EXPECT_TRUE(asked.load());  // the connect did get through before the deadline
  ASSERT_FALSE(reply) << reply->body;
  EXPECT_EQ(reply.error().kind, ClientError::Kind::timeout);
}

TEST(HttpClient, ConnectErrorsCarryTheErrorNumberThatTellsAMissingService) {
  TempDir dir;
  // No socket file.
  auto missing = unix_request((dir.path() / "none.sock").string(), {"GET", "/health", std::nullopt}, quick());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClientError::Kind::connect);
  EXPECT_EQ(missing.error().error_number, ENOENT);
  EXPECT_TRUE(is_not_listening(missing.error().error_number));

  // A socket file nobody listens on.
  const fs::path dead = dir.path() / "dead.sock";
  auto bound = listen_on(dead, /*listening=*/false);
  auto refused = unix_request(dead.string(), {"GET", "/health", std::nullopt}, quick());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_number, ECONNREFUSED);
  EXPECT_TRUE(is_not_listening(refused.error().error_number));

  // A path too long for a socket address is a failure of its own.
  const std::string long_path = (dir.path() / std::string(120, 'x')).string();
  auto too_long = unix_request(long_path, {"GET", "/health", std::nullopt}, quick());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, ClientError::Kind::connect);
  EXPECT_FALSE(is_not_listening(too_long.error().error_number));
  EXPECT_FALSE(is_not_listening(EACCES));
}

TEST(HttpClient, AListenerThatFailsThePeerCheckIsSentNothing) {
  TempDir dir;
  const fs::path socket = dir.path() / "s.sock";
  ScriptedServer server(socket, "HTTP/1.1 200 OK\r\n\r\n{}");
  ClientOptions options = quick();
  std::atomic<int> checked_fd{-1};
  options.peer_check = [&](int fd) -> std::expected<void, std::string> {
    checked_fd = fd;
    return std::unexpected("the socket's listener runs as user 65534, not 1000");
  };
  auto reply = unix_request(socket.string(), {"POST", "/ingest/content", std::string_view("{\"secret\":1}")}, options);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ClientError::Kind::peer_refused);
  EXPECT_EQ(reply.error().message, "the socket's listener runs as user 65534, not 1000");
  EXPECT_GE(checked_fd.load(), 0);
  // The connection was closed without a byte of the request.
  EXPECT_EQ(server.request.get_future().get(), "");
}

TEST(HttpClient, PathSegmentsArePercentEncoded) {
  EXPECT_EQ(encode_path_segment("3f2a-9B_c.~"), "3f2a-9B_c.~");
  EXPECT_EQ(encode_path_segment("../stop"), "..%2Fstop");
  EXPECT_EQ(encode_path_segment("a b?c#d%e"), "a%20b%3Fc%23d%25e");
  EXPECT_EQ(encode_path_segment("\r\nX: y"), "%0D%0AX%3A%20y");
  EXPECT_EQ(encode_path_segment("é"), "%C3%A9");
}

}  // namespace
