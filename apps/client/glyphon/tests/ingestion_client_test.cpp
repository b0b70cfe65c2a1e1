#include "glyphon/ingestion_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "support/fd.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/unix_address.hpp"

namespace glyphon {
namespace {

namespace fs = std::filesystem;

// A listener that serves `connections` connections with `answer`, which is
// given the line received.
class Listener {
 public:
  Listener(int connections, std::function<void(int fd, const std::string& line)> answer) {
    path_ = (dir_ / "ingest.sock").string();
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = support::unix_address(path_).value();
    if (::bind(fd_.get(), support::as_sockaddr(address), sizeof(address)) != 0 || ::listen(fd_.get(), 8) != 0)
      throw std::runtime_error("bind");
    thread_ = std::thread([this, connections, answer] {
      for (int i = 0; i < connections; ++i) {
        support::UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
        if (!c) return;
        char buffer[65536];
        std::string line;
        while (line.find('\n') == std::string::npos) {
          const ssize_t n = ::recv(c.get(), buffer, sizeof(buffer), 0);
          if (n <= 0) break;
          line.append(buffer, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        }
        answer(c.get(), line);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  // What was received; read once the listener's thread has ended (the
  // listener's destructor) or while it waits for the next connection.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  support::testing::TempDir dir_{"glyphon-ingest"};
  std::string path_;
  support::UniqueFd fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

void reply(int fd, std::string_view text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

IngestionClient::Config quick(const std::string& path) {
  IngestionClient::Config config;
  config.socket_path = path;
  config.timeout = 2.0;
  config.retry_delay = 0.01;
  return config;
}

const CapturePayload kPayload{{"notes", "ocr://notes/a", "line one"}, 5};

TEST(IngestionClient, SendsOneLineAndReadsTheFirstReplyLine) {
  Listener listener(1, [](int fd, const std::string&) {
    reply(fd, "{\"status\":\"stored\",\"action\":\"created\",\"chunk_count\":2}\n{\"ignored\":true}\n");
  });
  IngestionClient client(quick(listener.path()));
  EXPECT_TRUE(client.is_service_available());
  auto got = client.send(kPayload);
  ASSERT_TRUE(got.has_value()) << got.error().error_description();
  EXPECT_EQ(got->action, "created");
  EXPECT_FALSE(got->is_success());  // any reply that decodes is a delivery
  EXPECT_EQ(got->chunk_count, 2);
  ASSERT_EQ(listener.lines().size(), 1u);
  EXPECT_EQ(listener.lines()[0], R"({"source":"notes","url":"ocr://notes/a","content":"line one","timestamp":5})"
                                 "\n");
}

TEST(IngestionClient, EveryFailedAttemptIsRetriedAndTheLastErrorReturned) {
  {
    Listener closes(3, [](int, const std::string&) {});
    IngestionClient client(quick(closes.path()));
    auto got = client.send(kPayload);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IngestionError::Kind::no_response);
    EXPECT_EQ(closes.lines().size(), 3u);
  }
  {
    Listener bad(3, [](int fd, const std::string&) { reply(fd, R"({"status":"ok"})"); });
    IngestionClient client(quick(bad.path()));
    auto got = client.send(kPayload);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IngestionError::Kind::decoding_failed);
    EXPECT_EQ(got.error().error_description().rfind("Failed to decode response: ", 0), 0u);
  }
  IngestionClient missing(quick("/nonexistent/glyphon/ingest.sock"));
  EXPECT_FALSE(missing.is_service_available());
  auto got = missing.send(kPayload);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().error_description(), "Failed to connect to ingestion service (errno: 2)");
  auto long_path = quick(std::string(200, 'a'));
  EXPECT_EQ(IngestionClient(long_path).send(kPayload).error().kind, IngestionError::Kind::connection_failed);
}

TEST(IngestionClient, AListenerOfAnotherUserIsRefused) {
  Listener listener(4, [](int fd, const std::string&) { reply(fd, "{\"status\":\"ok\",\"action\":\"a\"}\n"); });
  auto config = quick(listener.path());
  config.expected_peer_uid = ::geteuid() + 1;  // the listener is not who it must be
  IngestionClient client(config);
  auto got = client.send(kPayload);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, IngestionError::Kind::connection_failed);
  EXPECT_EQ(got.error().error_number, EPERM);
  // Three attempts, and nothing was sent on any of them.
  IngestionClient mine(quick(listener.path()));
  ASSERT_TRUE(mine.send(kPayload).has_value());
  ASSERT_EQ(listener.lines().size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(listener.lines()[static_cast<std::size_t>(i)], "");
  EXPECT_NE(listener.lines()[3].find("ocr://notes/a"), std::string::npos);
}

TEST(IngestionClient, BatchKeepsOrderAndAStopEndsThePause) {
  Listener listener(1, [](int fd, const std::string&) { reply(fd, "{\"status\":\"ok\",\"action\":\"a\"}"); });
  auto config = quick(listener.path());
  config.timeout = 0.2;  // the second payload's attempts wait for a reply that never comes
  IngestionClient client(config);
  CapturePayload second = kPayload;
  second.url = "ocr://notes/b";
  auto results = client.send_batch({kPayload, second});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].second.has_value());
  EXPECT_FALSE(results[1].second.has_value());  // the listener served one connection
  EXPECT_EQ(results[1].first.url, "ocr://notes/b");

  auto slow = quick("/nonexistent/glyphon/ingest.sock");
  slow.retry_delay = 60;
  std::stop_source stop;
  stop.request_stop();
  auto got = IngestionClient(slow).send(kPayload, stop.get_token());
  EXPECT_EQ(got.error().kind, IngestionError::Kind::cancelled);
}

}  // namespace
}  // namespace glyphon
