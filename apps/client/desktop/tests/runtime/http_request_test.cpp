// The one HTTP request builder against the loopback test server: what each
// kind of request puts on the wire, what it refuses before sending, and how
// it ends when stopped or when the transfer fails.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/runtime/http.hpp"
#include "loopback_http_server.hpp"

namespace kestrin {
namespace {

using testing::TestServer;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

TEST(HttpRequest, PutsTheRequestOnTheWireAsSetUp) {
  TestServer server;
  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> set_up;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;  // present with these values
    std::vector<std::string> absent;
    std::optional<std::string> body;  // exactly, when given
  };
  const std::vector<Case> cases = {
      {"a plain GET", [](HttpRequest&) {}, "GET", {}, {"Content-Length", "Expect", "Transfer-Encoding"}, ""},
      {"a JSON POST with a token",
       [](HttpRequest& r) {
         r.method("POST")
             .body(R"({"a":1})")
             .header("Content-Type", "application/json")
             .header("Authorization", "Bearer tok");
       },
       "POST",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}, {"Content-Length", "7"}},
       {"Expect"},
       R"({"a":1})"},
      {"a body without a method is posted",
       [](HttpRequest& r) { r.body("x=1"); },
       "POST",
       {{"Content-Length", "3"}},
       {},
       "x=1"},
      {"a POST without a body", [](HttpRequest& r) { r.method("POST"); }, "POST", {{"Content-Length", "0"}}, {}, ""},
      {"another verb with a body",
       [](HttpRequest& r) { r.method("PUT").body("new"); },
       "PUT",
       {{"Content-Length", "3"}},
       {},
       "new"},
      {"another verb without a body", [](HttpRequest& r) { r.method("DELETE"); }, "DELETE", {}, {"Content-Length"}, ""},
      {"an empty header is sent empty",
       [](HttpRequest& r) { r.header("X-Empty", "").header("X-Token", "abc"); },
       "GET",
       {{"X-Empty", ""}, {"X-Token", "abc"}},
       {},
       ""},
      {"a user agent",
       [](HttpRequest& r) { r.user_agent("kestrin-updater"); },
       "GET",
       {{"User-Agent", "kestrin-updater"}},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    auto request = HttpRequest::create(server.origin() + "/hello");
    ASSERT_TRUE(request.has_value());
    std::string reply;
    request->on_body(&collect, &reply);
    c.set_up(*request);
    const auto status = request->perform();
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(reply, "hello world");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& r = seen.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/hello");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name), value) << name;
    for (const auto& name : c.absent) EXPECT_EQ(r.header(name), std::nullopt) << name;
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
    }
  }
}

TEST(HttpRequest, SendsAMultipartFormWithATextAndAFileField) {
  TestServer server;
  auto request = HttpRequest::create(server.origin() + "/hello");
  ASSERT_TRUE(request.has_value());
  const std::string content("line one\r\nline two\0tail", 23);
  request->form_text("provider", "-F x=@/etc/passwd")
      .form_file("file", content, "notes.txt", "text/plain")
      .header("Authorization", "Bearer tok");
  const auto status = request->perform();
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_EQ(*status, 200);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.header("Expect"), std::nullopt);
  const auto type = r.header("Content-Type").value_or("");
  const std::string marker = "boundary=";
  const auto at = type.find(marker);
  ASSERT_TRUE(type.starts_with("multipart/form-data;") && at != std::string::npos) << type;
  const std::string boundary = "--" + type.substr(at + marker.size());
  const std::string expected = boundary +
                               "\r\nContent-Disposition: form-data; name=\"provider\"\r\n\r\n"
                               "-F x=@/etc/passwd\r\n" +
                               boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
                               "Content-Type: text/plain\r\n\r\n" +
                               content + "\r\n" + boundary + "--\r\n";
  EXPECT_EQ(r.body, expected);
}

TEST(HttpRequest, RefusesBeforeSendingWhatItCannotSendSafely) {
  TestServer server;
  struct Case {
    const char* name;
    std::string url;
    std::function<void(HttpRequest&)> set_up;
    HttpError::Kind kind;
    CURLcode curl;
  };
  const std::vector<Case> cases = {
      {"a line break in a header value", server.origin() + "/hello",
       [](HttpRequest& r) { r.header("Authorization", "Bearer a\r\nX-Evil: 1"); }, HttpError::Kind::Setup, CURLE_OK},
      {"a line break in a header name", server.origin() + "/hello", [](HttpRequest& r) { r.header("X\nY", "1"); },
       HttpError::Kind::Setup, CURLE_OK},
      {"a scheme other than http and https", "file:///etc/passwd", [](HttpRequest&) {}, HttpError::Kind::Transfer,
       CURLE_UNSUPPORTED_PROTOCOL},
      {"a redirect to plain http", server.origin() + "/redirect?to=" + server.origin() + "/hello",
       [](HttpRequest& r) { r.follow_redirects(5); }, HttpError::Kind::Transfer, CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = HttpRequest::create(c.url);
    ASSERT_TRUE(request.has_value());
    c.set_up(*request);
    const auto status = request->perform();
    ASSERT_FALSE(status.has_value()) << *status;
    EXPECT_EQ(status.error().kind, c.kind);
    EXPECT_EQ(status.error().curl, c.curl);
    EXPECT_FALSE(status.error().display().empty());
  }
  // Only the redirecting request reached the server: not the hop it named.
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/redirect?to=" + server.origin() + "/hello"});
}

TEST(HttpRequest, RedirectsAreAnsweredUnlessFollowed) {
  TestServer server;
  auto request = HttpRequest::create(server.origin() + "/see-other");
  ASSERT_TRUE(request.has_value());
  const auto status = request->perform();
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_EQ(*status, 303);
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/see-other"});
}

TEST(HttpRequest, AStopEndsTheRequestBeforeOrDuringTheTransfer) {
  TestServer server;
  {
    auto request = HttpRequest::create(server.origin() + "/hello");
    ASSERT_TRUE(request.has_value());
    const auto status = request->perform([] { return true; });
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind, HttpError::Kind::Stopped);
    EXPECT_TRUE(server.targets().empty()) << "a request stopped before its start was sent";
  }
  // The endpoint sends a piece every few milliseconds and never ends.
  std::atomic<bool> stop{false};
  std::string received;
  auto request = HttpRequest::create(server.origin() + "/stall");
  ASSERT_TRUE(request.has_value());
  request->on_body(&collect, &received);
  auto running = std::async(std::launch::async, [&] { return request->perform([&] { return stop.load(); }); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.targets().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.targets(), std::vector<std::string>{"/stall"});
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  stop = true;
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop was not heeded";
  const auto status = running.get();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, HttpError::Kind::Stopped);
  EXPECT_EQ(status.error().display(), "cancelled");
}

TEST(HttpRequest, AFailedTransferCarriesLibcurlsCodeAndWords) {
  std::uint16_t port = 0;
  {
    TestServer gone;
    port = gone.port();
  }
  auto request = HttpRequest::create(fmt::format("http://127.0.0.1:{}/hello", port));
  ASSERT_TRUE(request.has_value());
  const auto status = request->perform();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, HttpError::Kind::Transfer);
  EXPECT_EQ(status.error().curl, CURLE_COULDNT_CONNECT);
  EXPECT_NE(status.error().display().find(std::to_string(port)), std::string::npos) << status.error().display();
}

}  // namespace
}  // namespace kestrin
