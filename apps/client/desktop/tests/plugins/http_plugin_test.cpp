// The HTTP plugin through the shell's real entry against a loopback test
// server: a permission table whose service origin is that server, and the
// program's own table for the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "kestrin/plugins/http_plugin.hpp"
#include "loopback_http_server.hpp"
#include "support/crypto.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

namespace http = boost::beast::http;
namespace json = support::json;
using testing::args;
using testing::await;
using testing::call;
using testing::rejected;
using testing::resolved;
using testing::RunningApp;
using testing::TestServer;
using tcp = boost::asio::ip::tcp;

std::string b64(std::string_view s) {
  return support::base64_encode(s);
}

class HttpPlugin : public ::testing::Test {
 protected:
  // The program's table with the test server in the service API's place.
  void start_app(const std::string& service_origin) { start_app(acl::program_permissions(service_origin)); }
  void start_app(acl::PermissionTable table, std::chrono::milliseconds unread_limit = kUnreadBodyLimit) {
    auto ctx = testing::test_context();
    ctx.permissions = std::move(table);
    auto app = Builder().runtime_threads(1).plugin(make_http_plugin(unread_limit)).build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    running_.emplace(std::move(*app));
  }
  const AppHandle& handle() const { return running_->handle(); }

  InvokeResponse run(std::string_view command, const std::string& body) {
    return await(call(handle(), fmt::format("plugin:http|{}", command), args(body)));
  }
  // fetch: the rid, or the refusal.
  InvokeResponse fetch(std::string_view method, const std::string& url, std::string_view headers = "[]",
                       std::string_view data = "null") {
    return run("fetch", fmt::format(R"({{"clientConfig":{{"method":{},"url":{},"headers":{},"data":{}}}}})",
                                    json_string(method), json_string(url), headers, data));
  }
  static std::string rid_arg(std::string_view rid) { return fmt::format(R"({{"rid":{}}})", rid); }

  struct Response {
    json::Value head;
    std::string body;
    std::size_t largest_piece = 0;
  };
  // fetch_send, then fetch_read_body until done (after a pause, to let the
  // transfer run ahead of the page).
  std::optional<Response> send_and_read(const InvokeResponse& fetched,
                                        std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    EXPECT_TRUE(fetched.ok) << fetched.json;
    if (!fetched.ok) return std::nullopt;
    const auto sent = run("fetch_send", rid_arg(fetched.json));
    EXPECT_TRUE(sent.ok) << sent.json;
    if (!sent.ok) return std::nullopt;
    Response r;
    r.head = args(sent.json);
    const std::string body_rid = json::to_string(*r.head.find("rid"));
    std::this_thread::sleep_for(pause);
    for (;;) {
      const auto piece = run("fetch_read_body", rid_arg(body_rid));
      EXPECT_TRUE(piece.ok) << piece.json;
      if (!piece.ok) return std::nullopt;
      const auto v = args(piece.json);
      auto bytes = support::base64_decode(*v.find("data")->if_string());
      EXPECT_TRUE(bytes.has_value());
      r.body.append(bytes->begin(), bytes->end());
      r.largest_piece = std::max(r.largest_piece, bytes->size());
      if (*v.find("done")->if_bool()) break;
    }
    // The body's rid is gone after its end.
    EXPECT_EQ(run("fetch_read_body", rid_arg(body_rid)), rejected(fmt::format("resource id {} not found", body_rid)));
    return r;
  }

  static std::optional<std::string> header(const json::Value& head, std::string_view name) {
    for (const auto& pair : *head.find("headers")->if_array()) {
      const auto& p = *pair.if_array();
      std::string n = *p[0].if_string();
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == name) return *p[1].if_string();
    }
    return std::nullopt;
  }

  TestServer server_;
  std::optional<RunningApp> running_;
};

TEST_F(HttpPlugin, FetchesAResponseAndItsBody) {
  start_app(server_.origin());
  const auto fetched = fetch("GET", server_.origin() + "/hello");
  auto r = send_and_read(fetched);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::to_string(*r->head.find("status")), "200");
  EXPECT_EQ(*r->head.find("statusText")->if_string(), "OK");
  EXPECT_EQ(*r->head.find("url")->if_string(), server_.origin() + "/hello");
  EXPECT_EQ(header(r->head, "x-test"), "yes");
  EXPECT_EQ(r->body, "hello world");
  // A request is sent once.
  EXPECT_EQ(run("fetch_send", rid_arg(fetched.json)), rejected(fmt::format("resource id {} not found", fetched.json)));

  auto missing = send_and_read(fetch("GET", server_.origin() + "/nothing-here"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(json::to_string(*missing->head.find("status")), "404");
  EXPECT_EQ(*missing->head.find("statusText")->if_string(), "Not Found");
}

TEST_F(HttpPlugin, SendsTheMethodHeadersAndData) {
  start_app(server_.origin());
  struct Case {
    std::string method;
    std::string data;  // JSON
    std::string expected;
  };
  const std::string payload("pay\0load\xff", 9);
  for (const auto& c : std::vector<Case>{
           {"POST", json_string(b64(payload)), "POST\nabc\nBearer t\n" + payload},
           {"PUT", json_string(b64("x")), "PUT\nabc\nBearer t\nx"},
           {"DELETE", "null", "DELETE\nabc\nBearer t\n"},
           {"POST", "null", "POST\nabc\nBearer t\n"},
       }) {
    auto r = send_and_read(
        fetch(c.method, server_.origin() + "/echo", R"([["X-Token","abc"],["Authorization","Bearer t"]])", c.data));
    ASSERT_TRUE(r.has_value()) << c.method;
    EXPECT_EQ(r->body, c.expected) << c.method;
  }
}

TEST_F(HttpPlugin, ALargeBodyArrivesWholeInPieces) {
  start_app(server_.origin());
  // The page reads late: the transfer holds back once about a mebibyte waits
  // for it, so no piece is much larger than that.
  auto r = send_and_read(fetch("GET", server_.origin() + "/big"), std::chrono::milliseconds(500));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body.size(), TestServer::kBigSize);
  EXPECT_TRUE(r->body == TestServer::big_body());
  EXPECT_LE(r->largest_piece, 1024u * 1024u + 256u * 1024u);
}

TEST_F(HttpPlugin, FollowsRedirectsOnlyWithinTheScope) {
  start_app(server_.origin());
  const std::string o = server_.origin();
  auto in_scope = send_and_read(fetch("GET", o + "/redirect?to=/hello"));
  ASSERT_TRUE(in_scope.has_value());
  EXPECT_EQ(*in_scope->head.find("url")->if_string(), o + "/hello");
  EXPECT_EQ(in_scope->body, "hello world");

  // 303 turns a POST into a GET without its data; the same origin keeps credentials.
  auto see_other =
      send_and_read(fetch("POST", o + "/see-other", R"([["Authorization","Bearer t"]])", json_string(b64("data"))));
  ASSERT_TRUE(see_other.has_value());
  EXPECT_EQ(see_other->body, "GET\n\nBearer t\n");

  TestServer other;
  for (const std::string& target :
       {other.origin() + "/hello", std::string("https://elsewhere.example/x"), std::string("file:///etc/passwd")}) {
    const auto fetched = fetch("GET", o + "/redirect?to=" + target);
    ASSERT_TRUE(fetched.ok) << fetched.json;
    EXPECT_EQ(run("fetch_send", rid_arg(fetched.json)), rejected("url not allowed on the configured scope: " + target));
  }
  EXPECT_TRUE(other.targets().empty());
}

TEST_F(HttpPlugin, CredentialsStayWithTheirOrigin) {
  // The same server under a second name: another origin, inside the scope.
  auto table = acl::program_permissions(server_.origin());
  const std::string other = fmt::format("http://localhost:{}", server_.port());
  for (auto& [id, scope] : table.command_scopes) {
    json::Object allow;
    allow.emplace("url", json::Value(other + "/**"));
    scope.allow.emplace_back(std::move(allow));
  }
  start_app(std::move(table));
  const std::string headers = R"([["Authorization","Bearer t"],["X-Token","abc"]])";
  auto same = send_and_read(fetch("GET", server_.origin() + "/redirect?to=" + server_.origin() + "/echo", headers));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->body, "GET\nabc\nBearer t\n");
  auto cross = send_and_read(fetch("GET", server_.origin() + "/redirect?to=" + other + "/echo", headers));
  ASSERT_TRUE(cross.has_value());
  EXPECT_EQ(*cross->head.find("url")->if_string(), other + "/echo");
  EXPECT_EQ(cross->body, "GET\nabc\n\n");
}

TEST_F(HttpPlugin, EveryCommandChecksItsOwnScope) {
  // One command scope at a time loses the test server; that command alone is refused.
  const std::string url = server_.origin() + "/stall";
  for (const std::uint64_t id : {2, 3, 4, 5}) {
    SCOPED_TRACE(id);
    auto table = acl::program_permissions(server_.origin());
    table.command_scopes.at(id) = acl::program_permissions("https://api.kestrin.example").command_scopes.at(id);
    running_.reset();
    start_app(std::move(table));
    const std::string refusal = "url not allowed on the configured scope: " + url;
    const auto fetched = fetch("GET", url);
    ASSERT_TRUE(fetched.ok) << fetched.json;
    if (id == 2) {
      EXPECT_EQ(run("fetch_cancel", rid_arg(fetched.json)), rejected(refusal));
      continue;
    }
    const auto sent = run("fetch_send", rid_arg(fetched.json));
    if (id == 3) {
      EXPECT_EQ(sent, rejected(refusal));
      continue;
    }
    ASSERT_TRUE(sent.ok) << sent.json;
    const std::string body_rid = json::to_string(*args(sent.json).find("rid"));
    if (id == 4) EXPECT_EQ(run("fetch_read_body", rid_arg(body_rid)), rejected(refusal));
    else EXPECT_EQ(run("fetch_cancel_body", rid_arg(body_rid)), rejected(refusal));
  }
}

TEST_F(HttpPlugin, CancelsRequestsAndBodies) {
  start_app(server_.origin());
  const auto fetched = fetch("GET", server_.origin() + "/stall");
  ASSERT_TRUE(fetched.ok);
  const auto sent = run("fetch_send", rid_arg(fetched.json));
  ASSERT_TRUE(sent.ok) << sent.json;
  const std::string body_rid = json::to_string(*args(sent.json).find("rid"));
  const auto piece = run("fetch_read_body", rid_arg(body_rid));
  ASSERT_TRUE(piece.ok);
  EXPECT_EQ(args(piece.json).find("done")->if_bool() != nullptr && !*args(piece.json).find("done")->if_bool(), true);
  EXPECT_EQ(run("fetch_cancel_body", rid_arg(body_rid)), resolved("null"));
  EXPECT_EQ(run("fetch_read_body", rid_arg(body_rid)), rejected(fmt::format("resource id {} not found", body_rid)));
  // The connection is dropped, so the server stops sending.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!server_.stall_ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(server_.stall_ended());

  const auto second = fetch("GET", server_.origin() + "/stall");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(run("fetch_cancel", rid_arg(second.json)), resolved("null"));
  EXPECT_EQ(run("fetch_send", rid_arg(second.json)), rejected(fmt::format("resource id {} not found", second.json)));
}

// Threads of this process, as the kernel lists them.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A transfer the page leaves alone ends once its bytes have waited the limit
// unread: its thread and connection go, and so do its rids. A page that
// never reads a body, or never sends a request, so cannot pile them up.
TEST_F(HttpPlugin, TransfersLeftUnreadEndAndTheirRidsGo) {
  start_app(acl::program_permissions(server_.origin()), std::chrono::milliseconds(1000));
  const auto settled = [](std::size_t threads) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (thread_count() > threads && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return thread_count() <= threads;
  };
  ASSERT_NE(handle().runtime(), nullptr);  // its threads are counted from here
  const std::size_t before = thread_count();

  // A body never read, whose server keeps sending.
  const auto stalled = fetch("GET", server_.origin() + "/stall");
  ASSERT_TRUE(stalled.ok);
  const auto sent = run("fetch_send", rid_arg(stalled.json));
  ASSERT_TRUE(sent.ok) << sent.json;
  const std::string stalled_body = json::to_string(*args(sent.json).find("rid"));
  // A whole body never read.
  const auto small = fetch("GET", server_.origin() + "/hello");
  ASSERT_TRUE(small.ok);
  const auto small_sent = run("fetch_send", rid_arg(small.json));
  ASSERT_TRUE(small_sent.ok) << small_sent.json;
  const std::string small_body = json::to_string(*args(small_sent.json).find("rid"));
  // A request never sent.
  const auto unsent = fetch("GET", server_.origin() + "/hello");
  ASSERT_TRUE(unsent.ok);

  ASSERT_TRUE(settled(before)) << "transfer threads outlived their unread bodies";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!server_.stall_ended() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(server_.stall_ended()) << "the connection of the unread body stayed open";
  for (const auto& body : {stalled_body, small_body})
    EXPECT_EQ(run("fetch_read_body", rid_arg(body)), rejected(fmt::format("resource id {} not found", body)));
  EXPECT_EQ(run("fetch_send", rid_arg(unsent.json)), rejected(fmt::format("resource id {} not found", unsent.json)));
}

TEST_F(HttpPlugin, AnUnreachableServerFailsTheSend) {
  std::uint16_t closed = 0;
  {
    boost::asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    closed = probe.local_endpoint().port();
  }
  const std::string origin = fmt::format("http://127.0.0.1:{}", closed);
  start_app(origin);
  const auto fetched = fetch("GET", origin + "/x");
  ASSERT_TRUE(fetched.ok);
  const auto sent = run("fetch_send", rid_arg(fetched.json));
  EXPECT_FALSE(sent.ok);
  EXPECT_GT(sent.json.size(), 2u) << sent.json;  // curl's reason, as a JSON string
}

TEST_F(HttpPlugin, TheProgramTableRefusesOtherAddresses) {
  start_app("https://api.kestrin.example");
  for (const std::string& url : std::vector<std::string>{
           "https://other.example/v1/models", "http://api.kestrin.example/v1/models", "https://localhost:8080/v1",
           "http://localhost:8081/v1", "http://127.0.0.1:8080/v1", "https://api.kestrin.example.evil.example/",
           "ftp://api.kestrin.example/", server_.origin() + "/hello"}) {
    EXPECT_EQ(fetch("GET", url), rejected("url not allowed on the configured scope: " + url)) << url;
  }
  EXPECT_TRUE(server_.targets().empty());

  // Inside the scope the request is taken (and cancelled before it goes far).
  for (const std::string url : {"https://api.kestrin.example/v1/models", "http://localhost:8080/v1/chats"}) {
    const auto fetched = fetch("GET", url);
    ASSERT_TRUE(fetched.ok) << url << " " << fetched.json;
    EXPECT_EQ(run("fetch_cancel", rid_arg(fetched.json)), resolved("null"));
  }

  for (const char* command : {"fetch_send", "fetch_cancel", "fetch_read_body", "fetch_cancel_body"})
    EXPECT_EQ(run(command, R"({"rid":42})"), rejected("resource id 42 not found")) << command;

  const std::string api = "https://api.kestrin.example/v1";
  struct Bad {
    std::string method;
    std::string headers;
    std::string data;
    std::string error;
  };
  for (const auto& b : std::vector<Bad>{
           {"GET", R"([["X-A","1\r\nX-Injected: 2"]])", "null", "invalid value of header X-A"},
           {"GET", R"([["Bad Name","1"]])", "null", "invalid header name: Bad Name"},
           {"GET", R"([["X-A"]])", "null", "a header is a pair of a name and a value"},
           {"GET /x HTTP/1.1\r\n", "[]", "null", "invalid HTTP method: GET /x HTTP/1.1\r\n"},
           {"POST", "[]", R"("not base64!")", "data is not Base64: "},
       }) {
    const auto answer = fetch(b.method, api, b.headers, b.data);
    EXPECT_FALSE(answer.ok) << b.error;
    EXPECT_TRUE(answer.json.starts_with(json_string(b.error).substr(0, json_string(b.error).size() - 1)))
        << answer.json << " vs " << b.error;
  }
}

}  // namespace
}  // namespace kestrin
