#include "conduro/io_tasks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/log.hpp"
#include "support/unix_address.hpp"
#include "temp_dir.hpp"

namespace conduro {
namespace {

struct Captured {
  std::shared_ptr<support::log::MemorySink> err = std::make_shared<support::log::MemorySink>();
  std::shared_ptr<support::log::MemorySink> out = std::make_shared<support::log::MemorySink>();
  support::log::ScopedSink err_scope{support::log::Stream::err, err};
  support::log::ScopedSink out_scope{support::log::Stream::out, out};

  // Leveled records on standard output whose message contains `text`.
  [[nodiscard]] std::size_t out_count(std::string_view text) const {
    auto lines = out->lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
};

CapturePayload payload(std::string content) {
  CapturePayload p;
  p.source = "ocr";
  p.url = "app://x";
  p.content = std::move(content);
  p.title = "T";
  p.timestamp = 1700000000;
  p.app_name = "X";
  p.bundle_id = "org.x";
  return p;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

class CaptureOutputPost : public testing::TempDirTest {};

TEST_F(CaptureOutputPost, NoSocketFileMeansNoConnectionAttempt) {
  Captured captured;
  int calls = 0;
  IngestPost post = [&](const std::filesystem::path&, std::string_view) -> std::expected<IngestReply, std::string> {
    ++calls;
    return IngestReply{200, "HTTP/1.1 200 OK"};
  };
  EXPECT_FALSE(send_to_tessel_sidecar(dir_ / "missing.sock", payload("a"), post));
  EXPECT_FALSE(send_to_tessel_sidecar("", payload("a"), post)) << "an empty path never exists";
  EXPECT_EQ(calls, 0);
}

TEST_F(CaptureOutputPost, RepliesAreJudgedByTheirStatusCode) {
  const auto socket = dir_ / "service.sock";
  std::ofstream(socket) << "";
  struct Case {
    IngestReply reply;
    std::string_view logged;
  };
  for (const auto& c : {Case{{200, "HTTP/1.1 200 OK"}, "Content ingested successfully"},
                        Case{{422, "HTTP/1.1 422 Unprocessable Entity 200"},
                             "Tessel sidecar returned non-200 status: HTTP/1.1 422 Unprocessable Entity 200"}}) {
    Captured captured;
    std::string sent;
    IngestPost post = [&](const std::filesystem::path& path,
                          std::string_view body) -> std::expected<IngestReply, std::string> {
      EXPECT_EQ(path, socket);
      sent = body;
      return c.reply;
    };
    EXPECT_TRUE(send_to_tessel_sidecar(socket, payload("hello"), post)) << c.reply.status_line;
    EXPECT_EQ(sent, to_json(payload("hello")));
    EXPECT_EQ(captured.out_count(c.logged), 1u) << c.reply.status_line;
  }
}

TEST_F(CaptureOutputPost, TheConsumerWritesEveryLineInOrderThenPostsIt) {
  const auto socket = dir_ / "service.sock";
  std::ofstream(socket) << "";
  Captured captured;
  std::vector<std::string> posted;
  std::vector<std::size_t> lines_before_post;
  IngestPost post = [&](const std::filesystem::path&,
                        std::string_view body) -> std::expected<IngestReply, std::string> {
    posted.emplace_back(body);
    lines_before_post.push_back(captured.out_count("CONTENT_PAYLOAD:"));
    if (posted.size() == 2) return std::unexpected("connection refused");
    return IngestReply{200, "HTTP/1.1 200 OK"};
  };
  auto [tx, rx] = make_bounded_queue<CapturePayload>(100);
  for (const char* text : {"one", "two\nlines", "three"}) EXPECT_TRUE(tx.send(payload(text)));
  tx = QueueSender<CapturePayload>();
  run_capture_consumer(socket, std::move(rx), post);

  std::vector<std::string> capture_lines;
  for (const auto& line : captured.out->lines())
    if (line.starts_with("CONTENT_PAYLOAD:")) capture_lines.push_back(line);
  ASSERT_EQ(capture_lines.size(), 3u);
  EXPECT_EQ(capture_lines[1], "CONTENT_PAYLOAD:" + to_json(payload("two\nlines")));
  EXPECT_EQ(lines_before_post, (std::vector<std::size_t>{1, 2, 3})) << "each line is out before its post";
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[2], to_json(payload("three")));
  EXPECT_EQ(captured.out_count("Content queued for later ingestion (sidecar not running)"), 1u);
  EXPECT_EQ(captured.out_count("Extracted content from ocr: 9 chars"), 1u);
}

TEST(BrowserLines, BothFormsAreReadAndOtherLinesSkipped) {
  Captured captured;
  auto current = read_chrome_line(
      R"(  CONTENT_PAYLOAD:{"source":"chrome","content":"héllo","app_name":"Chrome","timestamp":5,"extraction_method":"chrome"}  )");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->content, "héllo");
  EXPECT_EQ(current->bundle_id, std::nullopt);

  auto legacy =
      read_chrome_line(R"(CONTENT_PAYLOAD:{"source":"web","url":"https://e.org/a","content":"abc","author":"x"})");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->app_name, "web");
  EXPECT_EQ(legacy->extraction_method, "chrome");
  EXPECT_EQ(legacy->url, "https://e.org/a");
  EXPECT_EQ(legacy->confidence, std::nullopt);
  EXPECT_GT(legacy->timestamp, 1700000000) << "the time of arrival";

  EXPECT_FALSE(read_chrome_line("content_payload:{}"));
  EXPECT_FALSE(read_chrome_line("CONTENT_PAYLOAD:"));
  EXPECT_FALSE(read_chrome_line(""));
  // A string where a number belongs: the warning does not quote it.
  EXPECT_FALSE(
      read_chrome_line(R"(CONTENT_PAYLOAD:{"source":"s","url":"u","content":"c","timestamp":"private words"})"));

  const auto err = captured.err->lines();
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0], "[router] 🌐 Chrome content: untitled (6 chars)");
  EXPECT_EQ(err[1], "[router] 🌐 Chrome content (legacy): https://e.org/a (3 chars)");
  EXPECT_EQ(captured.out_count("Failed to parse Chrome content: "), 2u);
  EXPECT_EQ(captured.out_count("private words"), 0u) << ::testing::PrintToString(captured.out->lines());
  EXPECT_EQ(captured.out_count("Failed to parse Chrome content: invalid record at line 1"), 1u);
}

TEST(BrowserConnection, ALineOverTheLimitIsDiscardedWholeAndReadingGoesOn) {
  Captured captured;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  support::UniqueFd ours(fds[0]);
  auto [tx, rx] = make_bounded_queue<ExtractedContent>(32);
  const std::string good = R"(CONTENT_PAYLOAD:{"source":"s","url":"u","content":"ok"})";
  const std::string big = R"(CONTENT_PAYLOAD:{"source":"s","url":"u","content":")" + std::string(300000, 'x') + "\"}";
  std::thread reader([fd = support::UniqueFd(fds[1]), tx = std::move(tx)]() mutable {
    handle_chrome_connection(std::move(fd), std::move(tx), 1024);
  });
  write_all(ours.get(), good + "\n" + big + "\n" + good + "\r\n" + big);
  ours.reset();
  reader.join();
  int records = 0;
  while (auto item = rx.try_receive()) {
    if (!*item) break;
    EXPECT_EQ((*item)->content, "ok");
    ++records;
  }
  EXPECT_EQ(records, 2);
  EXPECT_EQ(captured.out_count("is longer than the limit of 1024 bytes, discarded"), 2u)
      << "also a last line without its line feed";
}

class BrowserSocket : public testing::TempDirTest {};

TEST_F(BrowserSocket, IsPrivateAndRefusesAnotherUser) {
  Captured captured;
  const auto path = dir_ / "chrome.sock";
  std::ofstream(path) << "stale";
  auto listener = bind_chrome_socket(path);
  ASSERT_TRUE(listener) << listener.error();
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode)) << "the stale file was replaced";
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto [tx, rx] = make_bounded_queue<ExtractedContent>(32);
  ChromeSocketOptions options;
  options.path = path;
  options.expected_uid = ::geteuid() + 1;  // as if we were another user than the client
  std::thread([fd = std::move(*listener), tx = std::move(tx), options]() mutable {
    serve_chrome_socket(std::move(fd), std::move(tx), options);
  }).detach();

  support::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = support::unix_address(path.c_str()).value();
  ASSERT_EQ(::connect(client.get(), support::as_sockaddr(address), sizeof address), 0);
  const std::string line = "CONTENT_PAYLOAD:{\"source\":\"s\",\"url\":\"u\",\"content\":\"secret\"}\n";
  (void)::send(client.get(), line.data(), line.size(), MSG_NOSIGNAL);
  char byte;
  EXPECT_LE(::read(client.get(), &byte, 1), 0) << "the router closes the connection unread (end or reset)";
  EXPECT_FALSE(rx.try_receive().value().has_value());
  EXPECT_EQ(captured.out_count("Refused Chrome connection from user"), 1u);
}

std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// Idle connections beyond the limit are closed at once instead of each
// taking a thread; the open ones are still served, and a slot that frees is
// taken by the next connection.
TEST_F(BrowserSocket, ConnectionsAreBoundedAndTheOpenOnesStillServed) {
  Captured captured;
  const auto path = dir_ / "chrome.sock";
  auto listener = bind_chrome_socket(path);
  ASSERT_TRUE(listener) << listener.error();
  auto [tx, rx] = make_bounded_queue<ExtractedContent>(32);
  ChromeSocketOptions options;
  options.path = path;
  options.expected_uid = ::geteuid();
  options.max_connections = 8;
  const std::size_t threads_before = thread_count();
  std::thread([fd = std::move(*listener), tx = std::move(tx), options]() mutable {
    serve_chrome_socket(std::move(fd), std::move(tx), options);
  }).detach();

  const sockaddr_un address = support::unix_address(path.c_str()).value();
  auto connect = [&] {
    support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), support::as_sockaddr(address), sizeof address), 0) << std::strerror(errno);
    return fd;
  };
  auto closed_by_router = [](int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  };
  std::vector<support::UniqueFd> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(connect());
  // Accepted in order: once the last is closed, every one has been handled.
  ASSERT_TRUE(closed_by_router(clients.back().get(), 60'000));
  std::size_t refused = 0;
  for (const auto& c : clients) refused += closed_by_router(c.get(), 0) ? 1 : 0;
  EXPECT_EQ(refused, 192u);
  EXPECT_LE(thread_count(), threads_before + 1 + 8) << "one thread for the listener, one per open connection";
  EXPECT_EQ(captured.out_count("Refused Chrome connection: 8 connections are already open"), 192u);

  const std::string line = "CONTENT_PAYLOAD:{\"source\":\"s\",\"url\":\"u\",\"content\":\"first\"}\n";
  write_all(clients.front().get(), line);
  auto received = [&](std::string_view content) {
    for (int waited = 0; waited < 60'000; waited += 20) {
      if (auto item = rx.try_receive(); item && *item) return (*item)->content == content;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(received("first"));

  // Every client gone: a new connection is served again once a slot is free.
  clients.clear();
  const std::string again = "CONTENT_PAYLOAD:{\"source\":\"s\",\"url\":\"u\",\"content\":\"again\"}\n";
  bool served = false;
  for (int attempt = 0; attempt < 600 && !served; ++attempt) {
    auto client = connect();
    (void)::send(client.get(), again.data(), again.size(), MSG_NOSIGNAL);
    if (closed_by_router(client.get(), 100)) continue;  // refused: the slots are not free yet
    served = received("again");
  }
  EXPECT_TRUE(served);
}

TEST(CommandInput, LinesBecomeCommandsAndTheEndIsReportedOnce) {
  Captured captured;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  support::UniqueFd read_end(fds[0]);
  auto [tx, rx] = make_bounded_queue<RouterCommand>(32);
  write_all(fds[1],
            "\n   \n  {\"cmd\":\"block_app\",\"bundle_id\":\"a\\\"b\"}\r\n{\"cmd\":\"reboot\"}\n"
            // A line that is not UTF-8 is skipped like one that is not JSON.
            "{\"cmd\":\"block_app\",\"bundle_id\":\"\xff\xfe\"}\n"
            "{\"blocked\":[\"x\",\"y\"],\"cmd\":\"sync_blocklist\"}");
  ::close(fds[1]);
  run_stdin_reader(read_end.get(), std::move(tx));
  EXPECT_EQ(rx.try_receive().value(), RouterCommand(BlockApp{"a\"b"}));
  EXPECT_EQ(rx.try_receive().value(), RouterCommand(SyncBlocklist{{"x", "y"}}));
  EXPECT_FALSE(rx.try_receive().has_value()) << "closed: the reader has ended";
  EXPECT_EQ(captured.err->lines(),
            (std::vector<std::string>{R"([router] Received command: BlockApp { bundle_id: "a\"b" })",
                                      R"([router] Received command: SyncBlocklist { blocked: ["x", "y"] })",
                                      "[router] Stdin reader exited"}));
  EXPECT_EQ(captured.out_count("Failed to parse stdin command: "), 2u);
  EXPECT_EQ(captured.out_count("Failed to parse stdin command: the line is not valid UTF-8"), 1u);
  EXPECT_EQ(captured.out_count("Stdin read error"), 0u);
}

}  // namespace
}  // namespace conduro
