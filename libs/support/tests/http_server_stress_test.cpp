// The unix-socket HTTP server under many clients at once on two I/O threads:
// connections dropped at every stage of a request (nothing sent, half a head,
// a head and half a body, a request whose answer is never read, a blocking
// handler still working, HTTP/2 prefaces cut short, streams left open) among
// requests that must be answered whole; and servers stopped and destroyed
// while clients keep coming. The sanitizer run builds this test with
// ThreadSanitizer and with AddressSanitizer, where a data race or a use after
// free fails it.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "h2_client.hpp"
#include "routes.hpp"
#include "support/http_server.hpp"
#include "support/testing/temp_dir.hpp"
#include "unix_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace support::http;
using namespace std::chrono_literals;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using support::http::testing::closed_by_peer;
using support::http::testing::connect_to;
using support::http::testing::read_until;
using support::http::testing::send_all;

// Reads until the peer closes or the time passes.
std::string read_to_close(int fd, std::chrono::milliseconds limit = 60s) {
  return read_until(fd, "", limit);
}

// One request on its own connection (closed after the answer), its answer
// whole; empty when the server could not be reached.
std::string ask(const fs::path& socket, const std::string& request) {
  const int fd = connect_to(socket);
  if (fd < 0) return {};
  std::string got;
  if (send_all(fd, request)) got = read_to_close(fd);
  ::close(fd);
  return got;
}

std::string post(const std::string& target, const std::string& body, bool close = true) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    socket_ = dir_ / "s.sock";
  }
  void TearDown() override { stop_server(); }

  ServerOptions options(std::size_t max_connections) {
    ServerOptions o;
    o.io_threads = 2;
    o.work_threads = 2;
    o.max_connections = max_connections;
    o.idle_timeout = 500ms;
    o.on_fault = [this](std::string_view what) {
      std::lock_guard lock(mutex_);
      faults_.emplace_back(what);
    };
    return o;
  }

  void start_server(ServerOptions o) {
    Router router = [](const RequestHead& head) {
      Plan plan;
      if (support::http::testing::hello_and_echo(head, plan)) {
      } else if (head.target == "/slow") {
        plan.handle = [](Body) {
          std::this_thread::sleep_for(20ms);
          return Response::text(200, "slow");
        };
      } else {
        plan.answer = Response::empty(404);
      }
      return plan;
    };
    auto made = UnixServer::bind(socket_, router, std::move(o));
    ASSERT_TRUE(made) << made.error().message();
    server_ = std::move(*made);
    run_result_ = std::error_code(1, std::generic_category());
    thread_ = std::thread([this] { run_result_ = server_->run(); });
  }

  void stop_server() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    fs::remove(socket_);
  }

  // One client's visit, chosen by `kind`: false when an answer that had to
  // come whole did not.
  // The kinds 0 to 7 drop their connection or let it idle; 8 and above
  // are answered (the idle ones are rare: each costs the idle limit).
  static int pick_kind(std::mt19937& rng) {
    const auto n = static_cast<int>(rng() % 40);
    return n < 8 ? n : 8 + n % 3;
  }

  bool visit(int kind, std::mt19937& rng) {
    const std::string body(1 + rng() % 3000, static_cast<char>('a' + rng() % 26));
    switch (kind) {
      case 0: {  // connects and leaves
        const int fd = connect_to(socket_);
        if (fd >= 0) ::close(fd);
        return true;
      }
      case 1: {  // half a request head
        const int fd = connect_to(socket_);
        if (fd < 0) return true;
        const std::string head = post("/echo", body);
        send_all(fd, head.substr(0, 1 + rng() % 40));
        ::close(fd);
        return true;
      }
      case 2: {  // the head and part of the body
        const int fd = connect_to(socket_);
        if (fd < 0) return true;
        const std::string whole = post("/echo", body);
        send_all(fd, whole.substr(0, whole.size() - 1 - rng() % body.size()));
        ::close(fd);
        return true;
      }
      case 3: {  // a whole request, the answer never read
        const int fd = connect_to(socket_);
        if (fd < 0) return true;
        send_all(fd, post(rng() % 2 ? "/echo" : "/slow", body, false));
        ::close(fd);
        return true;
      }
      case 4: {  // the write side closed at once
        const int fd = connect_to(socket_);
        if (fd < 0) return true;
        ::shutdown(fd, SHUT_WR);
        read_to_close(fd, 5s);
        ::close(fd);
        return true;
      }
      case 5: {  // an HTTP/2 preface cut short, or whole and then garbage
        const int fd = connect_to(socket_);
        if (fd < 0) return true;
        if (rng() % 2) send_all(fd, kPreface.substr(0, 1 + rng() % (kPreface.size() - 1)));
        else send_all(fd, std::string(kPreface) + std::string(9 + rng() % 40, '\x07'));
        ::close(fd);
        return true;
      }
      case 6: {  // connects and says nothing: the idle limit closes it
        const int fd = connect_to(socket_);
        if (fd < 0) return false;
        const bool closed = closed_by_peer(fd, 60s);
        ::close(fd);
        return closed;
      }
      case 7: {  // the head and part of the body, then silence: closed all the same
        const int fd = connect_to(socket_);
        if (fd < 0) return false;
        const std::string whole = post("/echo", body);
        const bool closed = send_all(fd, whole.substr(0, whole.size() - 1)) && closed_by_peer(fd, 60s);
        ::close(fd);
        return closed;
      }
      case 8: {  // HTTP/2 streams answered, the connection then dropped
        support::http::testing::H2Client client(socket_);
        if (!client.usable()) return false;
        const auto replies = client.exchange({{"POST", "/echo", body, "text/plain"}, {"GET", "/hello", "", ""}});
        return replies.size() == 2 && replies[0].status == 200 && replies[0].body == body && replies[1].status == 200 &&
               replies[1].body == "hello";
      }
      case 9: {  // two requests on one connection, both answered in order
        const int fd = connect_to(socket_);
        if (fd < 0) return false;
        const std::string requests = post("/echo", body, false) + post("/hello", "", true);
        const bool sent = send_all(fd, requests);
        const std::string got = sent ? read_to_close(fd) : std::string();
        ::close(fd);
        const auto first = got.find("\r\n\r\n" + body);
        return sent && got.starts_with("HTTP/1.1 200") && first != std::string::npos &&
               got.find("HTTP/1.1 200", first) != std::string::npos && got.ends_with("hello");
      }
      default: {  // one request, one answer
        const std::string got = ask(socket_, post("/echo", body));
        return got.starts_with("HTTP/1.1 200") && got.ends_with("\r\n\r\n" + body);
      }
    }
  }

  // Waits (bounded) until the server holds no connection.
  bool drained() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server_->connections() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return server_->connections() == 0;
  }

  support::testing::TempDir temp_{"http-stress"};
  fs::path dir_;
  fs::path socket_;
  std::unique_ptr<UnixServer> server_;
  std::thread thread_;
  std::error_code run_result_;
  std::mutex mutex_;
  std::vector<std::string> faults_;
};

TEST_F(Stress, ClientsDroppingAtEveryStageCostOnlyTheirOwnConnection) {
  // Fewer connections at once than clients: the accept loop waits for slots.
  start_server(options(6));
  constexpr int kClients = 8;
  constexpr int kVisits = 200;
  std::atomic<int> failed{0}, answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(1000 + c));
      for (int i = 0; i < kVisits; ++i) {
        const int kind = pick_kind(rng);
        if (!visit(kind, rng)) ++failed;
        else if (kind >= 8) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(answered.load(), kClients * kVisits / 4);
  // Every dropped connection was noticed and let go.
  EXPECT_TRUE(drained()) << server_->connections() << " connections still held";
  const std::string after = ask(socket_, post("/echo", "still here"));
  EXPECT_TRUE(after.ends_with("\r\n\r\nstill here")) << after;
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(faults_.empty()) << faults_.front();
}

TEST_F(Stress, ServersStoppedAndDestroyedWhileClientsKeepComing) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    start_server(options(16));
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 rng(static_cast<unsigned>(round * 10 + c));
        // Once the server is gone these fail to connect; that is expected.
        while (!done.load()) {
          const int kind = pick_kind(rng);
          if (visit(kind, rng) && kind >= 8) ++answered;
        }
      });
    }
    // Under load before it is stopped: a few answers have come back.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (answered.load() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(answered.load(), 8);
    server_->stop();
    thread_.join();
    EXPECT_FALSE(run_result_) << run_result_.message();
    // Destroyed with connections open, handlers running and clients arriving.
    server_.reset();
    fs::remove(socket_);
    done = true;
    for (auto& t : clients) t.join();
  }
}

}  // namespace
