// The OAuth redirect plugin through the shell's real entry: loopback
// servers that answer every request with the page and report its address as
// an event, until they are cancelled, their time runs out or the program ends.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kestrin/plugins/oauth_plugin.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

using testing::args;
using testing::await;
using testing::call;
using testing::rejected;
using testing::resolved;
using testing::RunningApp;
using tcp = boost::asio::ip::tcp;

// Sends `request` to 127.0.0.1:port, ends the sending side and reads the
// answer to its end; nothing when the connection is refused.
std::optional<std::string> send_raw(std::uint16_t port, std::string_view request) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  if (ec) return std::nullopt;
  boost::asio::write(socket, boost::asio::buffer(request.data(), request.size()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer;
  char chunk[4096];
  for (;;) {
    const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
    answer.append(chunk, n);
    if (ec) break;
  }
  return answer;
}

std::optional<std::string> get(std::uint16_t port, std::string_view target) {
  return send_raw(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port));
}

std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The events a program listener heard, in order.
class Heard {
 public:
  void add(std::string name, std::string payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(name), std::move(payload)});
    cv_.notify_all();
  }
  // Waits until `count` events have arrived.
  std::vector<Event> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class OAuthPlugin : public ::testing::Test {
 protected:
  void start_app(std::chrono::milliseconds lifetime = kOAuthServerLifetime) {
    auto app = Builder().runtime_threads(1).plugin(make_oauth_plugin(lifetime)).build(testing::test_context());
    ASSERT_TRUE(app.has_value()) << app.error();
    running_.emplace(std::move(*app));
    for (const char* name : {"oauth://url", "oauth://invalid-url"})
      handle().events().listen(name, [this](const Event& e) { heard_.add(e.name, e.payload); });
  }
  const AppHandle& handle() const { return running_->handle(); }

  std::uint16_t start_server(std::string_view body = "{}") {
    const auto answer = await(call(handle(), "plugin:oauth|start", args(body)));
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? static_cast<std::uint16_t>(std::stoul(answer.json)) : 0;
  }
  InvokeResponse cancel(std::uint16_t port) {
    return await(call(handle(), "plugin:oauth|cancel", args(fmt::format(R"({{"port":{}}})", port))));
  }

  Heard heard_;
  std::optional<RunningApp> running_;
};

TEST_F(OAuthPlugin, AnswersEveryRequestWithThePageAndReportsItsAddress) {
  start_app();
  const std::uint16_t plain = start_server();
  const std::uint16_t custom = start_server(R"({"config":{"response":"<h2>Signed in</h2>"}})");
  ASSERT_NE(plain, 0);
  ASSERT_NE(custom, 0);
  EXPECT_NE(plain, custom);

  const auto first = get(custom, "/favicon.ico");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->starts_with("HTTP/1.1 200 OK\r\n")) << *first;
  EXPECT_NE(first->find("Content-Type: text/html; charset=utf-8"), std::string::npos) << *first;
  EXPECT_EQ(body_of(*first), "<h2>Signed in</h2>");
  const auto second = get(custom, "/?code=abc-123&state=x%20y#frag");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(body_of(*second), "<h2>Signed in</h2>");
  const auto third = get(plain, "/callback?code=1");
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(body_of(*third).find("return to Kestrin"), std::string::npos) << *third;

  // A browser's idle speculative connection is no request and reports nothing.
  EXPECT_EQ(send_raw(plain, ""), std::string());

  const auto events = heard_.wait_for(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Event{"oauth://url", json_string(fmt::format("http://127.0.0.1:{}/favicon.ico", custom))}));
  EXPECT_EQ(events[1], (Event{"oauth://url",
                              json_string(fmt::format("http://127.0.0.1:{}/?code=abc-123&state=x%20y#frag", custom))}));
  EXPECT_EQ(events[2], (Event{"oauth://url", json_string(fmt::format("http://127.0.0.1:{}/callback?code=1", plain))}));

  // Cancelled servers no longer listen; cancelling twice or an unknown port is an error.
  EXPECT_EQ(cancel(custom), resolved("null"));
  EXPECT_EQ(cancel(custom), rejected(fmt::format("no OAuth server is running on port {}", custom)));
  EXPECT_EQ(get(custom, "/?code=late"), std::nullopt);
  EXPECT_TRUE(get(plain, "/still").has_value());
  EXPECT_EQ(cancel(plain), resolved("null"));
  EXPECT_EQ(get(plain, "/"), std::nullopt);
}

TEST_F(OAuthPlugin, ReportsRequestsThatAreNotHttpAsInvalid) {
  start_app();
  const std::uint16_t port = start_server();
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases{
      {"garbage", "NOT HTTP AT ALL\r\n\r\n"},
      {"oversized head", fmt::format("GET /?code=1 HTTP/1.1\r\nX-Pad: {}\r\n\r\n", std::string(20 * 1024, 'a'))},
      {"absolute target", "GET http://evil.example/?code=1 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"body", "POST /?code=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto answer = send_raw(port, cases[i].request);
    ASSERT_TRUE(answer.has_value()) << cases[i].name;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 400 Bad Request")) << cases[i].name << ": " << *answer;
    const auto events = heard_.wait_for(i + 1);
    ASSERT_EQ(events.size(), i + 1) << cases[i].name;
    EXPECT_EQ(events[i].name, "oauth://invalid-url") << cases[i].name;
    EXPECT_GT(events[i].payload.size(), 2u) << cases[i].name;  // a reason, as a JSON string
  }
}

TEST_F(OAuthPlugin, BindsTheFirstFreePortOfTheList) {
  start_app();
  // A port held by someone else, and one known to be free.
  boost::asio::io_context io;
  tcp::acceptor busy(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const std::uint16_t taken = busy.local_endpoint().port();
  std::uint16_t free_port = 0;
  {
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    free_port = probe.local_endpoint().port();
  }
  EXPECT_EQ(start_server(fmt::format(R"({{"config":{{"ports":[{},{}]}}}})", taken, free_port)), free_port);
  EXPECT_TRUE(get(free_port, "/?code=1").has_value());

  const auto refused =
      await(call(handle(), "plugin:oauth|start", args(fmt::format(R"({{"config":{{"ports":[{}]}}}})", taken))));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find(fmt::format("ports {}", taken)), std::string::npos) << refused.json;
  EXPECT_EQ(await(call(handle(), "plugin:oauth|start", args(R"({"config":{"ports":[70000]}})"))).ok, false);
}

TEST_F(OAuthPlugin, ServersStopWhenTheirTimeRunsOutAndWhenTheProgramEnds) {
  start_app(std::chrono::milliseconds(300));
  const std::uint16_t expiring = start_server();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (get(expiring, "/").has_value() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(get(expiring, "/"), std::nullopt);
  // It left the table by itself.
  EXPECT_EQ(cancel(expiring), rejected(fmt::format("no OAuth server is running on port {}", expiring)));

  running_.reset();
  start_app();
  const std::uint16_t port = start_server();
  ASSERT_TRUE(get(port, "/").has_value());
  running_.reset();  // the program ends: its event loop stops and the application goes away
  EXPECT_EQ(get(port, "/"), std::nullopt);
}

}  // namespace
}  // namespace kestrin
