// The real router with reader programs that answer from files, without a
// display: start-up, commands, browser content, capture lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>

#include "../fake_readers.hpp"
#include "router_process.hpp"
#include "support/json.hpp"
#include "support/unix_address.hpp"

namespace conduro {
namespace {

using testing::RouterProcess;

class RouterProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    readers_ = home_.root() / "readers";
    std::filesystem::create_directories(readers_);
    testing::write_reader_script(readers_, "pellix");
    testing::write_reader_script(readers_, "glyphon");
    std::filesystem::create_directories(home_.config() / "conduro");
    config("[timing]\nbase_interval_seconds = 1\n");
  }
  void config(const std::string& text) { testing::write_text(home_.config() / "conduro" / "config.toml", text); }
  platform::testing::Env env() {
    auto e = home_.env();
    e.emplace_back("PELLIX_PATH", (readers_ / "pellix").string());
    e.emplace_back("GLYPHON_PATH", (readers_ / "glyphon").string());
    e.emplace_back("CONDURO_CHROME_SOCKET", chrome_socket().string());
    e.emplace_back("TESSEL_SOCKET", home_.socket("tessel.sock").string());
    return e;
  }
  std::filesystem::path chrome_socket() const { return home_.socket("chrome.sock"); }

  platform::testing::TestHome home_;
  std::filesystem::path readers_;
};

TEST_F(RouterProgram, SwitchedOffInTheConfigurationItEndsAtOnce) {
  config("[general]\nenabled = false\n");
  auto router = RouterProcess::start(env());
  ASSERT_TRUE(router);
  EXPECT_EQ(router->child().wait().code, 0);
  router->child().wait_for_output();
  EXPECT_EQ(router->err(), (std::vector<std::string>{"[router] Starting Conduro with Tessel Sidecar integration",
                                                     "[router] Configuration loaded from \"" +
                                                         (home_.config() / "conduro" / "config.toml").string() + "\"",
                                                     "[router] Router is disabled in configuration, exiting"}));
  EXPECT_FALSE(std::filesystem::exists(chrome_socket()));
}

TEST_F(RouterProgram, StartsTakesCommandsAndRunsOnWithoutThem) {
  auto e = env();
  e.emplace_back("BLOCKED_APPS", "org.one,,org.two,");
  auto router = RouterProcess::start(e);
  ASSERT_TRUE(router);
  ASSERT_TRUE(router->wait_for_err("[router] Chrome socket: "));
  const auto err = router->err();
  const std::vector<std::string> expected_start = {
      "[router] Starting Conduro with Tessel Sidecar integration",
      "[router] Configuration loaded from \"" + (home_.config() / "conduro" / "config.toml").string() + "\"",
      "[router] Tessel sidecar address: " + home_.socket("tessel.sock").string()};
  ASSERT_GE(err.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(err.begin(), err.begin() + 3), expected_start);
  EXPECT_EQ(RouterProcess::count(err, "[router] Syncing 4 blocked apps from BLOCKED_APPS env"), 1u);
  EXPECT_EQ(RouterProcess::count(err, "[router] Router running with 1s interval"), 1u);
  // The browser listener announces itself from its own thread, so its line
  // may come before or after this one.
  EXPECT_EQ(RouterProcess::count(err, "[router] Chrome socket: " + chrome_socket().string()), 1u);

  router->send(R"({"cmd":"block_app","bundle_id":"org.blocked"})");
  router->send("");
  router->send(R"({"cmd":"frobnicate"})");
  router->send(R"(  {"cmd":"sync_blocklist","blocked":["org.a","org.b"]} )");
  router->send(R"({"cmd":"unblock_app","bundle_id":"org.blocked"})");
  ASSERT_TRUE(router->wait_for_err("[router] Unblocking app: org.blocked"));
  EXPECT_TRUE(router->wait_for_err("[router] Received command: BlockApp { bundle_id: \"org.blocked\" }"));
  EXPECT_TRUE(router->wait_for_err("[router] Blocking app: org.blocked"));
  EXPECT_TRUE(router->wait_for_err("[router] Syncing blocklist (2 entries)"));
  EXPECT_TRUE(router->wait_for_out("Failed to parse stdin command: "));

  // A line that is not UTF-8 is skipped; the commands after it still arrive.
  router->send("{\"cmd\":\"block_app\",\"bundle_id\":\"\xff\"}");
  ASSERT_TRUE(router->wait_for_out("Failed to parse stdin command: the line is not valid UTF-8"));
  // The blocklist the main program synced holds for browser content too.
  router->send(R"({"cmd":"sync_blocklist","blocked":["org.private.*"]})");
  ASSERT_TRUE(router->wait_for_err("[router] Syncing blocklist (1 entries)"));
  router->close_stdin();
  ASSERT_TRUE(router->wait_for_err("[router] Stdin reader exited"));
  auto client = testing::connect_unix(chrome_socket());
  ASSERT_TRUE(client);
  ASSERT_TRUE(testing::send_all(
      client.get(),
      "CONTENT_PAYLOAD:{\"source\":\"s\",\"url\":\"https://p.example/\",\"content\":\"private page\","
      "\"bundle_id\":\"org.private.browser\"}\n"
      "CONTENT_PAYLOAD:{\"source\":\"web\",\"url\":\"https://e.example/a\",\"content\":\"public page\","
      "\"title\":\"Public\",\"timestamp\":1700000000,\"app_name\":\"Browser\",\"bundle_id\":\"org.browser\"}\n"));
  ASSERT_TRUE(router->wait_for_out("CONTENT_PAYLOAD:"));
  ASSERT_TRUE(router->wait_for_out("Content queued for later ingestion (sidecar not running)"));
  EXPECT_EQ(
      router->payloads(),
      (std::vector<std::string>{
          R"({"source":"browser","url":"https://e.example/a","content":"public page","title":"Public","author":null,"channel":null,"timestamp":1700000000,"app_name":"Browser","bundle_id":"org.browser"})"}));
  EXPECT_EQ(RouterProcess::count(router->err(), "[router] Stdin reader exited"), 1u);
}

TEST_F(RouterProgram, TwoHundredPayloadsGiveLinesThatEachParse) {
  auto router = RouterProcess::start(env());
  ASSERT_TRUE(router);
  ASSERT_TRUE(router->wait_for_err("[router] Chrome socket listener started on "));
  auto client = testing::connect_unix(chrome_socket());
  ASSERT_TRUE(client);
  std::string lines;
  for (int i = 0; i < 200; ++i) {
    lines += "CONTENT_PAYLOAD:{\"source\":\"web\",\"url\":\"https://e.example/" + std::to_string(i) +
             "\",\"content\":\"page " + std::to_string(i) + " with \\\"quotes\\\",\\nlines and ünïcode\"}\n";
  }
  std::thread writer([&] { EXPECT_TRUE(testing::send_all(client.get(), lines)); });
  const bool all = router->wait_until(
      [](const testing::Lines& l) { return RouterProcess::count(l.out, "CONTENT_PAYLOAD:") >= 200; });
  writer.join();
  ASSERT_TRUE(all) << RouterProcess::count(router->out(), "CONTENT_PAYLOAD:");
  const std::regex record(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) .*$)");
  std::size_t payloads = 0;
  std::size_t records = 0;
  for (const auto& line : router->out()) {
    if (line.starts_with("CONTENT_PAYLOAD:")) {
      auto value = support::json::parse(line.substr(16));
      ASSERT_TRUE(value) << line;
      EXPECT_EQ(*value->find("content")->if_string(),
                "page " + std::to_string(payloads) + " with \"quotes\",\nlines and ünïcode")
          << "in order";
      ++payloads;
    } else {
      EXPECT_TRUE(std::regex_match(line, record)) << line;
      ++records;
    }
  }
  EXPECT_EQ(payloads, 200u);
  EXPECT_GE(records, 400u) << "each capture logs before and after its line";
}

TEST_F(RouterProgram, ABrowserLineOverTheLimitIsDiscardedWholeAndTheNextLineIsRead) {
  auto router = RouterProcess::start(env());
  ASSERT_TRUE(router);
  ASSERT_TRUE(router->wait_for_err("[router] Chrome socket listener started on "));
  auto client = testing::connect_unix(chrome_socket());
  ASSERT_TRUE(client);
  // 33 MiB of page text on one line, above the router's 32 MiB limit.
  std::string huge = "CONTENT_PAYLOAD:{\"source\":\"web\",\"url\":\"https://e.example/big\",\"content\":\"";
  huge.append(std::size_t{33} << 20, 'w');
  huge += "\"}\n";
  std::thread writer([&] {
    EXPECT_TRUE(testing::send_all(client.get(), huge));
    EXPECT_TRUE(testing::send_all(client.get(),
                                  "CONTENT_PAYLOAD:{\"source\":\"web\",\"url\":\"https://e.example/small\","
                                  "\"content\":\"small page\"}\n"));
  });
  ASSERT_TRUE(router->wait_for_out("is longer than the limit of 33554432 bytes, discarded"));
  ASSERT_TRUE(router->wait_for_out("CONTENT_PAYLOAD:"));
  writer.join();
  const auto payloads = router->payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_NE(payloads[0].find("small page"), std::string::npos);
}

// A retrieval service stand-in on a unix socket: records each request's
// bytes (head and Content-Length body) and answers with the given reply.
class RecordingService {
 public:
  RecordingService(const std::filesystem::path& path, std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = support::unix_address(path.c_str()).value();
    EXPECT_EQ(::bind(fd_.get(), support::as_sockaddr(address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingService() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (std::size_t i = 0; i < replies_.size(); ++i) {
      support::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      std::string request;
      char buffer[4096];
      for (;;) {
        const auto head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto at = request.find("Content-Length: ");
          const std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
          if (request.size() >= head_end + 4 + length) break;
        }
        const ssize_t n = ::read(c.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      testing::send_all(c.get(), replies_[i]);
    }
  }
  std::vector<std::string> replies_;
  support::UniqueFd fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST_F(RouterProgram, EachCaptureIsPostedToTheServiceWithExactlyTheseBytes) {
  RecordingService service(home_.socket("tessel.sock"),
                           {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"status\":\"created\"}",
                            "HTTP/1.1 422 Unprocessable Entity\r\nContent-Length: 3\r\n\r\nbad"});
  auto router = RouterProcess::start(env());
  ASSERT_TRUE(router);
  ASSERT_TRUE(router->wait_for_err("[router] Chrome socket listener started on "));
  auto client = testing::connect_unix(chrome_socket());
  ASSERT_TRUE(client);
  ASSERT_TRUE(
      testing::send_all(client.get(),
                        "CONTENT_PAYLOAD:{\"source\":\"web\",\"url\":\"https://e.example/1\",\"content\":\"first\","
                        "\"timestamp\":1700000000}\n"
                        "CONTENT_PAYLOAD:{\"source\":\"web\",\"url\":\"https://e.example/2\",\"content\":\"second\","
                        "\"timestamp\":1700000001}\n"));
  ASSERT_TRUE(router->wait_for_out("Content ingested successfully"));
  ASSERT_TRUE(router->wait_for_out("Tessel sidecar returned non-200 status: HTTP/1.1 422"));
  const auto payloads = router->payloads();
  ASSERT_EQ(payloads.size(), 2u);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i],
              "POST /ingest/content HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              "Content-Length: " +
                  std::to_string(payloads[i].size()) + "\r\nConnection: close\r\n\r\n" + payloads[i]);
  }
}

}  // namespace
}  // namespace conduro
