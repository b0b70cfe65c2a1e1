#pragma once
// A loopback HTTP/1.1 test server (Boost.Beast) for the program's HTTP
// clients: fixed routes, and every request it read kept for the test.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kestrin::testing {

namespace test_http = boost::beast::http;
using test_tcp = boost::asio::ip::tcp;

// A small HTTP/1.1 server on 127.0.0.1, one thread per connection:
//   /hello            200 "hello world" with "X-Test: yes"
//   /echo             200: method, X-Token, Authorization and the body, one per line
//   /big              200: kBigSize bytes
//   /redirect?to=URL  302 to URL;  /see-other  303 to /echo
//   /stall            200, chunked, a piece every 20 ms until the client goes away
// Every request it read is kept whole (`requests()`).
class TestServer {
 public:
  static constexpr std::size_t kBigSize = 3 * 1024 * 1024 + 17;

  TestServer() : acceptor_(io_, test_tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestServer() {
    stopping_ = true;
    // Wakes the blocking accept.
    boost::asio::io_context io;
    test_tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(test_tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), ec);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, names in their case
    std::string body;
    // The first header of that name (letter case ignored).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
      for (const auto& [n, v] : headers)
        if (boost::beast::iequals(n, boost::beast::string_view(name.data(), name.size()))) return v;
      return std::nullopt;
    }
  };
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  [[nodiscard]] bool stall_ended() const { return stall_ended_; }

  static std::string big_body() {
    std::string s(kBigSize, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1024) % 26);
    return s;
  }

 private:
  void accept_loop() {
    for (;;) {
      test_tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(test_tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    test_http::request<test_http::string_body> req;
    boost::system::error_code ec;
    test_http::read(socket, buffer, req, ec);
    if (ec) return;
    const std::string target(req.target());
    {
      Request seen{std::string(req.method_string()), target, {}, req.body()};
      for (const auto& field : req)
        seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
      requests_.push_back(std::move(seen));
    }
    test_http::response<test_http::string_body> res{test_http::status::ok, 11};
    res.keep_alive(false);
    if (target == "/hello") {
      res.set("X-Test", "yes");
      res.body() = "hello world";
    } else if (target == "/echo") {
      res.body() = fmt::format("{}\n{}\n{}\n{}", std::string(req.method_string()), std::string(req["X-Token"]),
                               std::string(req[test_http::field::authorization]), req.body());
    } else if (target == "/big") {
      res.body() = big_body();
    } else if (target.starts_with("/redirect?to=")) {
      res.result(test_http::status::found);
      res.set(test_http::field::location, target.substr(13));
    } else if (target == "/see-other") {
      res.result(test_http::status::see_other);
      res.set(test_http::field::location, "/echo");
    } else if (target == "/stall") {
      const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      boost::asio::write(socket, boost::asio::buffer(head), ec);
      while (!ec && !stopping_) {
        boost::asio::write(socket, boost::asio::buffer(std::string_view("5\r\nhello\r\n")), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      stall_ended_ = true;
      return;
    } else {
      res.result(test_http::status::not_found);
    }
    res.prepare_payload();
    test_http::write(socket, res, ec);
    socket.shutdown(test_tcp::socket::shutdown_both, ec);
  }

  boost::asio::io_context io_;
  test_tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stall_ended_{false};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<std::string> targets_;
  std::vector<Request> requests_;
};

}  // namespace kestrin::testing
