// The service mode of the real program on a private X server, against a
// test listener at an overridden socket path, with its system log read from
// a test socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/testing/desktop_session.hpp"
#include "support/fd.hpp"
#include "support/json.hpp"
#include "support/unix_address.hpp"

namespace glyphon {
namespace {

using Steady = std::chrono::steady_clock;

support::UniqueFd bound_socket(const std::string& path, int type) {
  support::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  const sockaddr_un address = support::unix_address(path).value();
  if (::bind(fd.get(), support::as_sockaddr(address), sizeof(address)) != 0) return support::UniqueFd();
  if (type == SOCK_STREAM && ::listen(fd.get(), 8) != 0) return support::UniqueFd();
  return fd;
}

// The ingestion peer: one JSON line in, one reply out, per connection.
class IngestionListener {
 public:
  explicit IngestionListener(const std::string& path) : fd_(bound_socket(path, SOCK_STREAM)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~IngestionListener() {
    done_ = true;
    thread_.join();
  }
  [[nodiscard]] bool ok() const { return static_cast<bool>(fd_); }

  struct Received {
    std::string line;
    Steady::time_point at;
  };
  // Waits up to `limit` for more than `count` lines.
  std::vector<Received> wait_for_more_than(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return received_.size() > count; });
    return received_;
  }

 private:
  void serve() {
    while (!done_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      support::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      std::string data;
      char buffer[65536];
      while (data.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(c.get(), buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string reply = "{\"status\":\"ok\",\"action\":\"created\",\"tessel_doc_id\":\"d1\"}\n";
      (void)::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      std::lock_guard lock(mutex_);
      received_.push_back({data, Steady::now()});
      cv_.notify_all();
    }
  }

  support::UniqueFd fd_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> received_;
};

std::vector<std::string> read_log(int fd) {
  std::vector<std::string> out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0) break;
    out.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(GlyphonService, SendsChangedScreensSkipsBlockedWindowsAndEndsOnSigterm) {
  auto desktop = platform::testing::DesktopSession::start({.accessibility = false, .screen = "1024x768x24"});
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  const auto& home = (*desktop)->home();
  IngestionListener listener(home.socket("ingest.sock").string());
  ASSERT_TRUE(listener.ok());
  const std::string log_path = home.socket("log.sock").string();
  auto log = bound_socket(log_path, SOCK_DGRAM);
  ASSERT_TRUE(log);

  auto first = platform::testing::GtkTestWindow::open(
      **desktop, {.title = "Notes", .text = "The quick brown fox jumps over 12 lazy dogs beside the quiet river."});
  ASSERT_TRUE(first.has_value()) << first.error();

  platform::ChildOptions options;
  options.program = GLYPHON_BINARY;
  options.args = {"--interval", "0.5"};
  options.env = (*desktop)->env();
  options.env.emplace_back("GLYPHON_INGESTION_SOCKET", home.socket("ingest.sock").string());
  options.env.emplace_back("GLYPHON_SYSLOG_SOCKET", log_path);
  options.env.emplace_back("GLYPHON_SYSFS_CLASS", home.root().string());  // mains power, cool
  std::mutex out_mutex;
  std::string out;
  auto child = platform::Child::start(options, {.out = [&](std::string_view line) {
                                        std::lock_guard lock(out_mutex);
                                        out.append(line).push_back('\n');
                                      }});
  ASSERT_TRUE(child.has_value());

  // The first capture goes at once (the last capture lies in the distant past).
  auto got = listener.wait_for_more_than(0, std::chrono::seconds(90));
  ASSERT_EQ(got.size(), 1u);
  const std::string& line = got[0].line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.rfind(R"({"source":"ocr-capture","url":"ocr://ocr-capture/)", 0), 0u) << line;  // compact
  auto payload = support::json::parse(line);
  ASSERT_TRUE(payload.has_value()) << line;
  const auto* content = payload->find("content");
  ASSERT_TRUE(content != nullptr && content->if_string() != nullptr);
  EXPECT_NE(content->if_string()->find("quick brown fox"), std::string::npos) << *content->if_string();
  EXPECT_EQ(*payload->find("source")->if_string(), "ocr-capture");

  // A changed screen: a second payload, no sooner than 5 s after the first.
  auto second = platform::testing::GtkTestWindow::open(
      **desktop, {.title = "Report", .text = "Seven purple elephants painted the library ceiling on Tuesday morning."});
  ASSERT_TRUE(second.has_value()) << second.error();
  // Moved to the other corner, so the whole display's 8x8 reduction changes
  // (a few words more in one small window would not).
  xcb_connection_t* c = xcb_connect((*desktop)->display().c_str(), nullptr);
  const std::uint32_t place[] = {520, 400};
  xcb_configure_window(c, static_cast<xcb_window_t>((*second)->window_id()), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                       place);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  got = listener.wait_for_more_than(1, std::chrono::seconds(90));
  ASSERT_GE(got.size(), 2u);
  EXPECT_GE(std::chrono::duration<double>(got[1].at - got[0].at).count(), 4.9);

  // A window whose title the rules block, focused: nothing more is sent,
  // whatever changes on the screen.
  auto secret = platform::testing::GtkTestWindow::open(
      **desktop, {.title = "Password vault", .text = "Private recovery phrase: orange window candle seventeen"});
  ASSERT_TRUE(secret.has_value()) << secret.error();
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, static_cast<xcb_window_t>((*secret)->window_id()),
                      XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  const std::size_t before = listener.wait_for_more_than(99, std::chrono::seconds(0)).size();
  auto more = platform::testing::GtkTestWindow::open(
      **desktop, {.title = "Later", .text = "Another unrelated paragraph about mountains, lakes and evening trains."});
  ASSERT_TRUE(more.has_value());
  got = listener.wait_for_more_than(before, std::chrono::seconds(12));
  for (std::size_t i = before; i < got.size(); ++i)
    ADD_FAILURE() << "sent while a blocked window had the focus: " << got[i].line;
  xcb_disconnect(c);

  // SIGTERM: the line, exit 0.
  ASSERT_TRUE((*child)->signal(SIGTERM));
  const auto status = (*child)->wait();
  (*child)->wait_for_output();
  EXPECT_EQ(status.code, 0) << status.describe();
  {
    std::lock_guard lock(out_mutex);
    EXPECT_NE(out.find("🚀 Starting OCR Extraction Service...\n   Mode: allDisplays\n   Interval: 0.5s\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("\n🛑 Received SIGTERM, shutting down...\n")) << out;
  }

  // The system log: the service's lines, and no window title at all.
  const auto records = read_log(log.get());
  bool started = false;
  for (const auto& r : records) {
    started = started || r.find("[com.kestrin.ocr:Service] OCR Extraction Service started") != std::string::npos;
    EXPECT_EQ(r.find("Password vault"), std::string::npos) << r;
    EXPECT_EQ(r.find("Notes"), std::string::npos) << r;
  }
  EXPECT_TRUE(started) << records.size() << " records";
}

}  // namespace
}  // namespace glyphon
