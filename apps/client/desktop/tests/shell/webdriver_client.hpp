#pragma once
// Talking to WebKitWebDriver: plain HTTP to the driver on a loopback port, a
// session whose browser is our program, scripts run in its main window and
// calls through the page's bridge. No test framework here, so benchmarks can
// drive the real program too; webdriver_session.hpp is the tests' fixture.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"

namespace kestrin::testing {

inline constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
// What would tie the programs to a desktop session outside the test's own.
inline const std::vector<std::string> kOutsideSession = {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                                                         "WAYLAND_DISPLAY"};

struct Reply {
  unsigned status = 0;
  support::json::Value body;
};

// One request to the driver, answered within `limit` or given up: a driver
// waiting for a program that is gone never answers, and a test must fail
// with what the program wrote rather than hang until it is killed.
inline std::optional<Reply> request(unsigned short port, boost::beast::http::verb verb, const std::string& target,
                                    const std::string& body = "",
                                    std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  namespace http = boost::beast::http;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  bool answered = false;
  // One deadline over connecting, writing and reading.
  stream.expires_after(limit);
  stream.async_connect(
      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), [&](boost::system::error_code connected) {
        if (connected) return;
        http::async_write(stream, req, [&](boost::system::error_code wrote, std::size_t) {
          if (wrote) return;
          http::async_read(stream, buffer, res, [&](boost::system::error_code read, std::size_t) { answered = !read; });
        });
      });
  io.run();
  if (!answered) return std::nullopt;
  Reply reply{res.result_int(), support::json::Value()};
  if (!res.body().empty()) {
    auto parsed = support::json::parse(res.body());
    if (parsed) reply.body = std::move(*parsed);
  }
  return reply;
}

inline unsigned short free_port() {
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

inline const support::json::Value* value_of(const Reply& r) {
  return r.body.find("value");
}

inline std::string text(const std::optional<support::json::Value>& v) {
  return v ? support::json::to_string(*v) : "<none>";
}

// Whether the driver on `port` answered its status within `limit`.
inline bool wait_for_driver(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using namespace std::chrono_literals;
  for (auto waited = 0ms; waited < limit; waited += 100ms) {
    if (request(port, boost::beast::http::verb::get, "/status").has_value()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Runs a script of `kind` ("sync" or "async") in the session's main window.
inline std::expected<support::json::Value, std::string> run_script(unsigned short port, const std::string& session,
                                                                   const std::string& kind, const std::string& source) {
  namespace json = support::json;
  json::Object body{{"script", json::Value(source)}, {"args", json::Value(json::Array{})}};
  auto r =
      request(port, boost::beast::http::verb::post, session + "/execute/" + kind, json::to_string(json::Value(body)));
  if (!r || r->status != 200 || value_of(*r) == nullptr)
    return std::unexpected(r ? json::to_string(r->body) : std::string("no answer"));
  return *value_of(*r);
}

// Starts a session whose browser is `program` with `args` and waits for the
// main window's document, with the bridge in place. Gives the session's path
// ("/session/<id>").
inline std::expected<std::string, std::string> open_session(unsigned short port, const std::string& program,
                                                            const std::vector<std::string>& args) {
  namespace json = support::json;
  using namespace std::chrono_literals;
  json::Array arg_values;
  for (const auto& a : args) arg_values.emplace_back(a);
  json::Object options{{"binary", json::Value(program)}, {"args", json::Value(std::move(arg_values))}};
  json::Object caps{
      {"capabilities", json::Value(json::Object{{"alwaysMatch", json::Value(json::Object{{"webkitgtk:browserOptions",
                                                                                          json::Value(options)}})}})}};
  auto session = request(port, boost::beast::http::verb::post, "/session", json::to_string(json::Value(caps)));
  if (!session) return std::unexpected(std::string("the driver did not answer"));
  if (session->status != 200) return std::unexpected(json::to_string(session->body));
  const json::Value* id = value_of(*session) ? value_of(*session)->find("sessionId") : nullptr;
  if (id == nullptr || !id->is_string()) return std::unexpected(std::string("no session id"));
  std::string path = "/session/" + *id->if_string();
  static constexpr const char* kLoaded = "complete kestrin-app://localhost/index.html object";
  std::string state;
  for (auto waited = 0ms; waited < 30s; waited += 100ms) {
    auto r = run_script(port, path, "sync",
                        "return [document.readyState, location.href, typeof window.__KESTRIN_INTERNALS__].join(' ');");
    state = r && r->is_string() ? *r->if_string() : "";
    if (state == kLoaded) return path;
    std::this_thread::sleep_for(100ms);
  }
  return std::unexpected("the main window did not load: " + state);
}

// The source of an async script that calls `command` with `args_json` (a
// JavaScript object) through the page's bridge and is done with
// {"resolved": value} or {"rejected": error}.
inline std::string invoke_source(const std::string& command, const std::string& args_json = "{}") {
  return "const done = arguments[arguments.length - 1];\nwindow.__KESTRIN_INTERNALS__.invoke('" + command + "', " +
         args_json + ").then(v => done({resolved: v}), e => done({rejected: e}));";
}

}  // namespace kestrin::testing
