#pragma once
// A small WebDriver client for the tests that drive the real program through
// WebKitWebDriver: plain HTTP to the driver on a loopback port, a session
// whose browser is our program, and scripts run in its main window.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"

namespace kestrin::testing::webdriver {

namespace json = support::json;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
// What would tie the programs to a desktop session outside the test's own.
inline const std::vector<std::string> kOutsideSession = {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                                                         "WAYLAND_DISPLAY"};

struct Reply {
  unsigned status = 0;
  json::Value body;
};

inline std::optional<Reply> request(unsigned short port, http::verb verb, const std::string& target,
                                    const std::string& body = "") {
  try {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    Reply reply{res.result_int(), json::Value()};
    if (!res.body().empty()) {
      auto parsed = json::parse(res.body());
      if (parsed) reply.body = std::move(*parsed);
    }
    return reply;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

inline unsigned short free_port() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

inline const json::Value* value_of(const Reply& r) { return r.body.find("value"); }

inline std::string text(const std::optional<json::Value>& v) { return v ? json::to_string(*v) : "<none>"; }

// Waits until the driver on `port` answers its status.
inline bool wait_for_driver(unsigned short port) {
  for (auto waited = 0ms; waited < 20s; waited += 100ms) {
    if (request(port, http::verb::get, "/status").has_value()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// One session of the driver, whose browser is `program` started with `args`.
class Session {
 public:
  // Starts the session and waits for the main window's document, with the
  // bridge in place.
  static std::expected<Session, std::string> start(unsigned short port, const std::string& program,
                                                   const std::vector<std::string>& args) {
    json::Array arg_values;
    for (const auto& a : args) arg_values.emplace_back(a);
    json::Object options{{"binary", json::Value(program)}, {"args", json::Value(std::move(arg_values))}};
    json::Object caps{
        {"capabilities",
         json::Value(json::Object{
             {"alwaysMatch", json::Value(json::Object{{"webkitgtk:browserOptions", json::Value(options)}})}})}};
    auto session = request(port, http::verb::post, "/session", json::to_string(json::Value(caps)));
    if (!session) return std::unexpected(std::string("the driver did not answer"));
    if (session->status != 200) return std::unexpected(json::to_string(session->body));
    const json::Value* id = value_of(*session) ? value_of(*session)->find("sessionId") : nullptr;
    if (id == nullptr || !id->is_string()) return std::unexpected(std::string("no session id"));
    Session s(port, "/session/" + *id->if_string());
    std::string state;
    for (auto waited = 0ms; waited < 30s; waited += 100ms) {
      auto r = s.script("return [document.readyState, location.href, typeof window.__KESTRIN_INTERNALS__].join(' ');");
      state = r && r->is_string() ? *r->if_string() : "";
      if (state == "complete kestrin-app://localhost/index.html object") return s;
      std::this_thread::sleep_for(100ms);
    }
    return std::unexpected("the main window did not load: " + state);
  }

  // Ends the session (the driver then ends the program).
  void end() {
    if (!path_.empty()) request(port_, http::verb::delete_, path_);
    path_.clear();
  }

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] unsigned short port() const { return port_; }

  std::optional<json::Value> execute(const std::string& kind, const std::string& source) {
    json::Object body{{"script", json::Value(source)}, {"args", json::Value(json::Array{})}};
    auto r = request(port_, http::verb::post, path_ + "/execute/" + kind, json::to_string(json::Value(body)));
    if (!r || r->status != 200 || value_of(*r) == nullptr) {
      // Said here; the callers compare what came back.
      std::cerr << "script failed: " << (r ? json::to_string(r->body) : std::string("no answer")) << "\n";
      return std::nullopt;
    }
    return *value_of(*r);
  }
  std::optional<json::Value> script(const std::string& source) { return execute("sync", source); }
  // The last argument of an async script is its "done" callback.
  std::optional<json::Value> async_script(const std::string& source) {
    return execute("async", "const done = arguments[arguments.length - 1];\n" + source);
  }
  // Calls a command through the page's bridge: {"resolved": v} or {"rejected": e}.
  std::string invoke(const std::string& command, const std::string& args_json = "{}") {
    return text(async_script("window.__KESTRIN_INTERNALS__.invoke('" + command + "', " + args_json +
                             ").then(v => done({resolved: v}), e => done({rejected: e}));"));
  }

 private:
  Session(unsigned short port, std::string path) : port_(port), path_(std::move(path)) {}
  unsigned short port_ = 0;
  std::string path_;
};

}  // namespace kestrin::testing::webdriver
