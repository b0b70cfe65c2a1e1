// The unix-socket HTTP server on real sockets: both protocols on one socket,
// keep-alive, the connection bound and the room waiting connections make,
// idle connections and heads that trickle in, malformed requests, refused
// peers, quick answers while every worker is busy, priority work that passes
// a blocked work pool, and a failing handler that costs only its own
// connection or stream.
#include "support/http_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "h2_client.hpp"
#include "routes.hpp"
#include "support/testing/temp_dir.hpp"
#include "unix_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace support::http;
using namespace std::chrono_literals;

using support::http::testing::closed_by_peer;
using support::http::testing::connect_to;
using support::http::testing::read_until;
using support::http::testing::send_all;

std::string curl_h2(const fs::path& socket, const std::string& path, int* exit_code) {
  const std::string cmd = "curl -s --http2-prior-knowledge --max-time 20 --unix-socket '" + socket.string() +
                          "' -w ' %{http_code} %{http_version}' http://x" + path;
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  const int status = f != nullptr ? ::pclose(f) : -1;
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    socket_ = dir_ / "s.sock";
  }
  void TearDown() override {
    release_hold();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  void start(ServerOptions options = {}) {
    options.on_fault = [this](std::string_view what) {
      std::lock_guard lock(mutex_);
      faults_.emplace_back(what);
    };
    options.on_refused = [this](std::string_view why) {
      std::lock_guard lock(mutex_);
      refused_.emplace_back(why);
    };
    Router router = [this](const RequestHead& head) {
      Plan plan;
      if (support::http::testing::hello_and_echo(head, plan)) {
      } else if (head.target == "/lane") {
        plan.priority = true;
        plan.handle = [](Body) { return Response::text(200, "lane"); };
      } else if (head.target == "/nice" || head.target == "/lane-nice") {
        // The scheduling priority of the thread that runs the work.
        plan.priority = head.target == "/lane-nice";
        plan.handle = [](Body) {
          return Response::text(200,
                                "nice " + std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))));
        };
      } else if (head.target == "/hold" || head.target == "/lane-hold") {
        // Holds a worker (or a thread of the priority lane) until the test
        // lets go.
        plan.priority = head.target == "/lane-hold";
        plan.handle = [this](Body) {
          held_.fetch_add(1);
          hold_.wait();
          return Response::text(200, "held");
        };
      } else if (head.target == "/boom") {
        plan.handle = [](Body) -> Response { throw std::runtime_error("handler failed"); };
      } else if (head.target == "/slow") {
        plan.handle = [this](Body) {
          slow_started_.set_value();
          release_.get_future().wait();
          return Response::text(200, "slow");
        };
      } else {
        plan.answer = Response::empty(404);
      }
      return plan;
    };
    auto made = UnixServer::bind(socket_, router, options);
    ASSERT_TRUE(made) << made.error().message();
    server_ = std::move(*made);
    thread_ = std::thread([this] { (void)server_->run(); });
  }

  support::testing::TempDir temp_{"http-test"};
  fs::path dir_, socket_;
  std::unique_ptr<UnixServer> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> faults_, refused_;
  std::promise<void> slow_started_, release_;
  std::promise<void> hold_promise_;
  std::shared_future<void> hold_ = hold_promise_.get_future().share();
  std::atomic<int> held_{0};
  bool hold_released_ = false;

  void release_hold() {
    if (!hold_released_) hold_promise_.set_value();
    hold_released_ = true;
  }
  // Waits (generously) until `n` requests are held.
  bool wait_held(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (held_.load() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(ServerTest, KeepAliveRequestsAreAnsweredInOrderAndBothProtocolsShareTheSocket) {
  start();
  const int fd = connect_to(socket_);
  ASSERT_GE(fd, 0);
  send_all(fd,
           "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirstGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = read_until(fd, "hello");
  const auto first = got.find("first");
  const auto second = got.find("hello");
  ASSERT_NE(first, std::string::npos) << got;
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_LT(first, second);
  ::close(fd);

  int code = 0;
  EXPECT_EQ(curl_h2(socket_, "/hello", &code), "hello 200 2");
  EXPECT_EQ(curl_h2(socket_, "/nothing", &code), " 404 2");
}

// Many clients at once, each keeping its connection for a run of requests
// whose work goes to the pool and back: every answer arrives, whole and on
// its own connection, and the server serves on afterwards.
TEST_F(ServerTest, ManyKeptAliveClientsAtOnceGetEveryAnswer) {
  start();
  constexpr int kClients = 32;
  constexpr int kRequests = 40;
  std::atomic<int> answered{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const int fd = connect_to(socket_);
      if (fd < 0) {
        std::lock_guard lock(failures_mutex);
        failures.push_back("client " + std::to_string(c) + " could not connect");
        return;
      }
      for (int r = 0; r < kRequests; ++r) {
        const std::string body = "client " + std::to_string(c) + " request " + std::to_string(r) + ";";
        send_all(
            fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        const std::string got = read_until(fd, body);
        if (got.find("HTTP/1.1 200") != 0 || got.find(body) == std::string::npos) {
          std::lock_guard lock(failures_mutex);
          failures.push_back("client " + std::to_string(c) + " request " + std::to_string(r) + ": " + got);
          break;
        }
        answered.fetch_add(1);
      }
      ::close(fd);
    });
  }
  // HTTP/2 clients beside them: each sends its requests as concurrent
  // streams of one connection, in two rounds.
  std::vector<std::future<std::vector<std::string>>> h2;
  for (int c = 0; c < 4; ++c) {
    h2.push_back(std::async(std::launch::async, [this, c] {
      namespace h2t = support::http::testing;
      h2t::H2Client client(socket_);
      std::vector<std::string> answers;
      // Two rounds, the second on the connection the first left open.
      for (int round = 0; round < 2; ++round) {
        std::vector<h2t::H2Request> requests;
        for (int r = round * kRequests / 2; r < (round + 1) * kRequests / 2; ++r)
          requests.push_back({"POST", "/echo", "h2 client " + std::to_string(c) + " stream " + std::to_string(r), ""});
        for (const auto& reply : client.exchange(requests))
          answers.push_back(std::to_string(reply.status) + " " + reply.body);
      }
      return answers;
    }));
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < 4; ++c) {
    const std::vector<std::string> answers = h2[static_cast<std::size_t>(c)].get();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRequests));
    for (int r = 0; r < kRequests; ++r) {
      EXPECT_EQ(answers[static_cast<std::size_t>(r)],
                "200 h2 client " + std::to_string(c) + " stream " + std::to_string(r));
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  int code = 0;
  EXPECT_EQ(curl_h2(socket_, "/hello", &code), "hello 200 2");
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(faults_.empty());
}

TEST_F(ServerTest, AFailingHandlerEndsOnlyItsConnectionOrStream) {
  start();
  const int fd = connect_to(socket_);
  send_all(fd, "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(closed_by_peer(fd, 20s));
  ::close(fd);
  int code = 0;
  const std::string h2 = curl_h2(socket_, "/boom", &code);
  EXPECT_NE(code, 0) << h2;  // the stream was reset without an answer
  EXPECT_EQ(curl_h2(socket_, "/hello", &code), "hello 200 2");
  std::lock_guard lock(mutex_);
  ASSERT_EQ(faults_.size(), 2u);
  EXPECT_EQ(faults_[0], "handler failed");
}

TEST_F(ServerTest, QuickAnswersComeWhileEveryWorkerIsBusy) {
  ServerOptions o;
  o.work_threads = 1;
  start(o);
  const int slow = connect_to(socket_);
  send_all(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  slow_started_.get_future().wait();
  const int quick = connect_to(socket_);
  send_all(quick, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(read_until(quick, "hello").find("hello"), std::string::npos);
  release_.set_value();
  EXPECT_NE(read_until(slow, "slow").find("slow"), std::string::npos);
  ::close(slow);
  ::close(quick);
}

TEST_F(ServerTest, PriorityWorkPassesAWorkPoolThatIsHeldWithAQueue) {
  ServerOptions o;
  o.work_threads = 1;
  o.priority_threads = 1;
  start(o);
  const int slow = connect_to(socket_);
  send_all(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  slow_started_.get_future().wait();
  // Ordinary work now queues behind the held worker.
  const int queued = connect_to(socket_);
  send_all(queued, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nqueued");
  const int lane = connect_to(socket_);
  send_all(lane, "GET /lane HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(read_until(lane, "lane").find("200 OK"), std::string::npos);
  int code = 0;
  EXPECT_EQ(curl_h2(socket_, "/lane", &code), "lane 200 2");
  // The lane was served while the work pool was still held.
  EXPECT_EQ(read_until(queued, "queued", 200ms), "");
  release_.set_value();
  EXPECT_NE(read_until(slow, "slow").find("slow"), std::string::npos);
  EXPECT_NE(read_until(queued, "queued").find("queued"), std::string::npos);
  ::close(slow);
  ::close(queued);
  ::close(lane);
}

// Each pool's threads run at the lowered priority they were given, over
// both protocols; the serving threads keep the process's own.
TEST_F(ServerTest, WorkPoolThreadsRunLowerThanThePriorityLane) {
  ServerOptions o;
  o.work_threads = 2;
  o.priority_threads = 2;
  o.work_nice = 3;
  o.priority_nice = 1;
  start(o);
  const int own = ::getpriority(PRIO_PROCESS, 0);
  const std::string work = "nice " + std::to_string(std::min(own + 3, 19));
  const std::string lane = "nice " + std::to_string(std::min(own + 1, 19));
  // Enough requests that both threads of each pool serve some.
  for (int i = 0; i < 6; ++i) {
    int code = 0;
    EXPECT_EQ(curl_h2(socket_, "/nice", &code), work + " 200 2");
    EXPECT_EQ(curl_h2(socket_, "/lane-nice", &code), lane + " 200 2");
    const int fd = connect_to(socket_);
    send_all(fd, "GET /nice HTTP/1.1\r\nHost: x\r\n\r\nGET /lane-nice HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string both = read_until(fd, lane);
    EXPECT_NE(both.find(work), std::string::npos) << both;
    EXPECT_NE(both.find(lane), std::string::npos) << both;
    ::close(fd);
  }
}

// The other way round: with every thread of the priority lane held and more
// lane work queued, the work pool and the quick answers still serve.
TEST_F(ServerTest, WorkPoolServesWhileThePriorityLaneIsHeldWithAQueue) {
  ServerOptions o;
  o.work_threads = 1;
  o.priority_threads = 2;
  start(o);
  std::vector<int> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(connect_to(socket_));
    send_all(holders.back(), "GET /lane-hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(wait_held(2));
  const int queued = connect_to(socket_);
  send_all(queued, "GET /lane HTTP/1.1\r\nHost: x\r\n\r\n");
  const int work = connect_to(socket_);
  send_all(work, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwork");
  EXPECT_NE(read_until(work, "work").find("200 OK"), std::string::npos);
  int code = 0;
  EXPECT_EQ(curl_h2(socket_, "/hello", &code), "hello 200 2");
  // The queued lane work was still waiting for a held thread meanwhile.
  EXPECT_EQ(read_until(queued, "lane", 200ms), "");
  EXPECT_EQ(held_.load(), 2);
  release_hold();
  for (const int fd : holders) {
    EXPECT_NE(read_until(fd, "held").find("held"), std::string::npos);
    ::close(fd);
  }
  EXPECT_NE(read_until(queued, "lane").find("lane"), std::string::npos);
  ::close(queued);
  ::close(work);
}

// At the bound a connection that waits for its next request makes room for
// a new client; only while every connection is at work does a new client
// wait in the backlog, and it is served once one of them comes to wait.
TEST_F(ServerTest, AtTheBoundWaitingConnectionsMakeRoomWhileBusyOnesKeepTheirs) {
  ServerOptions o;
  o.max_connections = 2;
  o.max_waiting_connections = 2;  // only the bound closes connections here
  o.waiting_grace = 0ms;
  start(o);
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const int a = connect_to(socket_);
  send_all(a, hello);
  ASSERT_NE(read_until(a, "hello").find("hello"), std::string::npos);
  const int b = connect_to(socket_);
  send_all(b, hello);
  ASSERT_NE(read_until(b, "hello").find("hello"), std::string::npos);

  // Both wait kept alive: the third is served, and one of them was closed
  // for it while the other serves on.
  const int c = connect_to(socket_);
  ASSERT_GE(c, 0);
  send_all(c, hello);
  EXPECT_NE(read_until(c, "hello").find("hello"), std::string::npos);
  pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  ASSERT_EQ(::poll(both, 2, 20'000), 1) << "exactly one waiting connection is closed";
  const int kept = (both[0].revents & (POLLIN | POLLHUP)) != 0 ? b : a;
  EXPECT_TRUE(closed_by_peer(kept == a ? b : a, 1s));
  send_all(kept, hello);
  EXPECT_NE(read_until(kept, "hello").find("hello"), std::string::npos);

  // Both at work: a newcomer waits in the backlog until one of them is done.
  send_all(kept, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  send_all(c, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(wait_held(2));
  const int d = connect_to(socket_);
  ASSERT_GE(d, 0);
  send_all(d, hello);
  EXPECT_EQ(read_until(d, "hello", 300ms), "");
  release_hold();
  EXPECT_NE(read_until(kept, "held").find("held"), std::string::npos);
  EXPECT_NE(read_until(d, "hello").find("hello"), std::string::npos);
  ::close(a);
  ::close(b);
  ::close(c);
  ::close(d);
}

// A head must be whole within the head limit however its bytes trickle in:
// 408, then the connection closes. The limit counts from a request's first
// byte: a connection that is quiet before its request (new, or kept alive
// after one) is left to the idle limit.
TEST_F(ServerTest, AHeadTricklingInIsCutOffAtItsLimitWhileQuietConnectionsStay) {
  ServerOptions o;
  o.head_timeout = 1s;
  start(o);
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const int fresh = connect_to(socket_);
  const int kept = connect_to(socket_);
  send_all(kept, hello);
  ASSERT_NE(read_until(kept, "hello").find("hello"), std::string::npos);

  const int slow = connect_to(socket_);
  ASSERT_TRUE(send_all(slow, "GET /hello HTTP/1.1\r\n"));
  std::atomic<bool> done{false};
  // One header line every 100 ms, each well within the idle limit; at most
  // a minute of them.
  std::thread trickle([&] {
    for (int i = 0; i < 600 && !done.load(); ++i) {
      if (!send_all(slow, "X-Line-" + std::to_string(i) + ": y\r\n")) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string got = read_until(slow, "", 60s);
  done = true;
  trickle.join();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  ::close(slow);

  // Both quiet connections have outlived the head limit by now.
  for (const int fd : {fresh, kept}) {
    send_all(fd, hello);
    EXPECT_NE(read_until(fd, "hello").find("hello"), std::string::npos);
    ::close(fd);
  }
}

// Malformed HTTP/1.1 is answered before the connection closes: 400 when the
// request's form or framing is broken, 505 for a version other than 1.x.
// Nothing sent after it on the connection is served (a second request hidden
// behind a doubtful body length is never read). A target in absolute form
// and HTTP/1.0 are served.
TEST_F(ServerTest, MalformedRequestsAreAnsweredThenTheConnectionCloses) {
  static constexpr char kNulMethod[] = "G\0T /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  start();
  const std::string next = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"negative Content-Length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", "400"},
      {"two different Content-Lengths",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 0\r\n\r\nab", "400"},
      {"the same Content-Length twice",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", "400"},
      {"a list of Content-Lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 2\r\n\r\nab", "400"},
      {"Transfer-Encoding, then Content-Length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "400"},
      {"Content-Length, then Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "400"},
      {"a coding other than chunked, then Content-Length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab", "400"},
      {"Transfer-Encoding not ending in chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400"},
      {"HTTP/9.9", "GET /hello HTTP/9.9\r\nHost: x\r\n\r\n", "505"},
      {"HTTP/2.0 in a request line", "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", "505"},
      {"HTTP/0.9", "GET /hello HTTP/0.9\r\nHost: x\r\n\r\n", "505"},
      {"a version that is not one", "GET /hello HTTP/x.1\r\nHost: x\r\n\r\n", "400"},
      {"bare LF", "GET /hello HTTP/1.1\nHost: x\n\n", "400"},
      {"a field without a colon", "GET /hello HTTP/1.1\r\nHost x\r\n\r\n", "400"},
      {"NUL in the method", std::string(kNulMethod, sizeof kNulMethod - 1), "400"},
      {"a space before the colon", "GET /hello HTTP/1.1\r\nHost : x\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_to(socket_);
    ASSERT_GE(fd, 0);
    send_all(fd, c.request + next);
    // Read to the close: the answer, and nothing after it.
    const std::string got = read_until(fd, "", 60s);
    EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_EQ(got.find("hello"), std::string::npos) << got;
    EXPECT_TRUE(closed_by_peer(fd, 20s));
    ::close(fd);
  }

  for (const std::string request :
       {"GET http://localhost/hello HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "GET HTTP://localhost:80/hello HTTP/1.1\r\nHost: localhost\r\n\r\n", "GET /hello HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    const int fd = connect_to(socket_);
    send_all(fd, request);
    const std::string got = read_until(fd, "hello");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    EXPECT_NE(got.find("hello"), std::string::npos) << got;
    ::close(fd);
  }
}

TEST_F(ServerTest, IdleConnectionsAreClosedMidBodyTooAndRefusedPeersNeverServed) {
  ServerOptions o;
  o.idle_timeout = 200ms;
  int checked = 0;
  o.accept_check = [&checked](int) -> std::expected<void, std::string> {
    if (++checked == 2) return std::unexpected(std::string("another user"));
    return {};
  };
  start(o);
  const int idle = connect_to(socket_);
  EXPECT_TRUE(closed_by_peer(idle, 20s));
  ::close(idle);
  const int refused = connect_to(socket_);
  send_all(refused, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(closed_by_peer(refused, 20s));
  ::close(refused);
  // A body that stops coming mid-way leaves the connection idle all the
  // same; it must not hold a connection slot for ever.
  const int stalled = connect_to(socket_);
  send_all(stalled, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf");
  EXPECT_TRUE(closed_by_peer(stalled, 20s));
  ::close(stalled);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(refused_.size(), 1u);
  EXPECT_EQ(refused_[0], "another user");
}

TEST_F(ServerTest, ABodyOverTheLimitIsRefusedAndTheSocketIsPrivate) {
  ServerOptions o;
  o.body_limit = 16;
  start(o);
  EXPECT_EQ(fs::status(socket_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  for (const char* request : {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n01234567890123456",
                              "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "11\r\n01234567890123456\r\n0\r\n\r\n"}) {
    const int fd = connect_to(socket_);
    send_all(fd, request);
    const std::string got = read_until(fd, "exceeded");
    EXPECT_NE(got.find("HTTP/1.1 413"), std::string::npos) << got;
    EXPECT_NE(got.find("length limit exceeded"), std::string::npos) << got;
    ::close(fd);
  }
  auto again = UnixServer::bind(dir_ / std::string(110, 'x'), [](const RequestHead&) { return Plan{}; }, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::invalid_argument);
}

}  // namespace

namespace {

// An HTTP/2 request head past the limit is answered on its stream, as over
// HTTP/1.1: 414 when the target alone passes the limit, 431 when the header
// fields do; the connection serves on. A single field larger than the
// header decoder takes at all (64 KiB) ends the connection instead, with
// a GOAWAY naming the compression error.
TEST_F(ServerTest, AnOversizedHttp2HeadIsAnsweredOnItsStream) {
  start();
  namespace h2t = support::http::testing;
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
  };
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 80; ++i) many.emplace_back("x-field-" + std::to_string(i), std::string(1000, 'b'));
  const std::vector<Case> cases = {
      {"long target", "/hello?" + std::string(70 * 1024, 'a'), {}, 414, R"({"error":"Request target too long"})"},
      {"target just long enough",
       "/hello?" + std::string(65'520, 'a'),
       {},
       414,
       R"({"error":"Request target too long"})"},
      {"long target and headers",
       "/hello?" + std::string(65'000, 'a'),
       {{"x-filler", std::string(600, 'a')}},
       431,
       R"({"error":"Request header fields too large"})"},
      {"one large header",
       "/hello",
       {{"x-filler", std::string(70 * 1024, 'a')}},
       431,
       R"({"error":"Request header fields too large"})"},
      {"many headers", "/hello", many, 431, R"({"error":"Request header fields too large"})"},
      {"under the limit", "/hello", {{"x-filler", std::string(60 * 1024, 'c')}}, 200, "hello"},
  };
  h2t::H2Client client(socket_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h2t::H2Request request;
    request.path = c.path;
    request.headers = c.headers;
    const auto replies = client.exchange({request, h2t::H2Request{"GET", "/hello"}});
    EXPECT_EQ(replies[0].status, c.status) << "reset " << replies[0].reset;
    EXPECT_EQ(replies[0].body, c.body);
    EXPECT_EQ(replies[1].status, 200) << "the connection serves on";
  }
  EXPECT_TRUE(client.usable());

  // One field past what the decoder takes (its encoded length over 64 KiB):
  // the connection ends with a GOAWAY, and the next one is served.
  for (std::size_t size : {std::size_t{200} << 10, std::size_t{2} << 20}) {
    SCOPED_TRACE(size);
    h2t::H2Client past(socket_);
    const auto replies =
        past.exchange({h2t::H2Request{"GET", "/hello", "", "", {{"x-filler", std::string(size, 'a')}}}});
    EXPECT_EQ(replies[0].status, 0);
    EXPECT_EQ(past.goaway(), std::optional<std::uint32_t>(NGHTTP2_COMPRESSION_ERROR));
  }
  h2t::H2Client after(socket_);
  EXPECT_EQ(after.exchange({h2t::H2Request{"GET", "/hello"}})[0].status, 200);
}

}  // namespace
