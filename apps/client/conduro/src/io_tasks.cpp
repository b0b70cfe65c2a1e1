#include "conduro/io_tasks.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "conduro/log.hpp"
#include "platform/peer_credentials.hpp"
#include "support/ascii.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/unix_address.hpp"
#include "support/utf8.hpp"

namespace conduro {

namespace log = support::log;

namespace {

void router_line(std::string_view message) {
  support::log::write(conduro::channel::router, message);
}

std::string errno_text(int e) {
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

// Lines of a descriptor, each without its line feed; a line longer than the
// limit is reported by its length and skipped up to its line feed.
class LineReader {
 public:
  struct Line {
    std::string text;
  };
  struct TooLong {
    std::size_t bytes;
  };
  struct End {};
  struct Failed {
    int error;
  };
  using Next = std::variant<Line, TooLong, End, Failed>;

  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

  Next next() {
    std::string line;
    std::size_t dropped = 0;  // bytes of an overlong line skipped so far
    for (;;) {
      if (pos_ == len_) {
        if (eof_) {
          if (dropped > 0) return TooLong{dropped};
          if (line.empty()) return End{};
          return Line{std::move(line)};
        }
        const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Failed{errno};
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        if (n == 0) eof_ = true;
        continue;
      }
      const char* start = buffer_ + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
      if (dropped > 0 || line.size() + take > max_line_) {
        dropped += line.size() + take;
        line.clear();
        line.shrink_to_fit();
      } else {
        line.append(start, take);
      }
      pos_ += take;
      if (nl) {
        ++pos_;
        if (dropped > 0) return TooLong{dropped};
        return Line{std::move(line)};
      }
    }
  }

 private:
  int fd_;
  std::size_t max_line_;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// --- browser-content socket ----------------------------------------------------

std::filesystem::path chrome_socket_path_from_environment() {
  if (const char* v = std::getenv(kChromeSocketVariable); v != nullptr && *v != '\0') return std::filesystem::path(v);
  return std::filesystem::path(std::string(kChromeSocketPath));
}

std::expected<support::UniqueFd, std::string> bind_chrome_socket(const std::filesystem::path& path) {
  const std::string text = path.string();
  const auto address = support::unix_address(text);
  if (!address) return std::unexpected("path is too long for a unix socket");
  support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  ::unlink(text.c_str());
  if (::bind(fd.get(), support::as_sockaddr(*address), sizeof *address) != 0) return std::unexpected(errno_text(errno));
  // Page text is the user's: only the user may connect (peers are checked
  // as well, for the moment between bind and chmod).
  if (::chmod(text.c_str(), 0600) != 0) return std::unexpected(errno_text(errno));
  if (::listen(fd.get(), 64) != 0) return std::unexpected(errno_text(errno));
  return fd;
}

void run_chrome_socket_listener(QueueSender<ExtractedContent> tx, ChromeSocketOptions options) {
  auto listener = bind_chrome_socket(options.path);
  if (!listener) {
    log::error("Chrome socket listener error: {}", listener.error());
    return;
  }
  serve_chrome_socket(std::move(*listener), std::move(tx), std::move(options));
}

void serve_chrome_socket(support::UniqueFd listener, QueueSender<ExtractedContent> tx, ChromeSocketOptions options) {
  router_line(fmt::format("Chrome socket listener started on {}", options.path.string()));
  // Connections being served; shared with their threads, which may outlive this loop.
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  for (;;) {
    support::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      const int e = errno;
      if (e == EINTR) continue;
      log::error("Failed to accept Chrome connection: {}", errno_text(e));
      // A descriptor shortage would otherwise spin.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto peer = platform::peer_credentials(connection.get());
    if (!peer) {
      log::warn("Refused Chrome connection: {}", peer.error().message());
      continue;
    }
    if (peer->uid != options.expected_uid) {
      log::warn("Refused Chrome connection from user {} (pid {})", peer->uid, peer->pid);
      continue;
    }
    if (open->load() >= options.max_connections) {
      log::warn("Refused Chrome connection: {} connections are already open", options.max_connections);
      continue;
    }
    open->fetch_add(1);
    try {
      std::thread([fd = std::move(connection), sender = tx, max = options.max_line, open]() mutable {
        handle_chrome_connection(std::move(fd), std::move(sender), max);
        open->fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      open->fetch_sub(1);
      log::error("Failed to serve Chrome connection: {}", e.what());
    }
  }
}

std::optional<ExtractedContent> read_chrome_line(std::string_view raw) {
  const auto body = capture_line_body(raw);
  if (!body) return std::nullopt;
  if (auto record = read_extracted_content(*body)) {
    router_line(
        fmt::format("🌐 Chrome content: {} ({} chars)", record->title.value_or("untitled"), record->content.size()));
    return std::move(*record);
  }
  auto legacy = read_capture_payload(*body);
  if (!legacy) {
    // A reader's message can quote the string it found, which may be page
    // text: such a message is logged by its position only.
    const auto& e = legacy.error();
    std::string text = e.display();
    if (text.find('"') != std::string::npos) {
      text = "invalid record";
      if (e.position()) text += fmt::format(" at line {} column {}", e.position()->line, e.position()->column);
    }
    log::warn("Failed to parse Chrome content: {}", text);
    return std::nullopt;
  }
  router_line(fmt::format("🌐 Chrome content (legacy): {} ({} chars)", legacy->title.value_or(legacy->url),
                          legacy->content.size()));
  ExtractedContent record;
  record.source = legacy->source;
  record.title = legacy->title;
  record.content = std::move(legacy->content);
  record.app_name = legacy->app_name.value_or(legacy->source);
  record.bundle_id = legacy->bundle_id;
  record.url = legacy->url;
  record.timestamp = legacy->timestamp.value_or(now_unix_seconds());
  record.extraction_method = "chrome";
  return record;
}

void handle_chrome_connection(support::UniqueFd connection, QueueSender<ExtractedContent> tx, std::size_t max_line) {
  LineReader reader(connection.get(), max_line);
  for (;;) {
    auto next = reader.next();
    if (std::holds_alternative<LineReader::End>(next)) return;
    if (const auto* failed = std::get_if<LineReader::Failed>(&next)) {
      log::warn("Chrome connection error: {}", errno_text(failed->error));
      return;
    }
    if (const auto* long_line = std::get_if<LineReader::TooLong>(&next)) {
      log::warn("Chrome content line of {} bytes is longer than the limit of {} bytes, discarded", long_line->bytes,
                max_line);
      continue;
    }
    const auto& line = std::get<LineReader::Line>(next).text;
    if (!support::utf8::is_valid(line)) {
      log::warn("Chrome connection error: stream did not contain valid UTF-8");
      return;
    }
    auto record = read_chrome_line(line);
    if (!record) continue;
    if (!tx.send(std::move(*record))) {
      log::error("Content channel closed");
      return;
    }
  }
}

// --- capture output ------------------------------------------------------------------

IngestPost unix_socket_ingest_post(std::chrono::milliseconds timeout) {
  return
      [timeout](const std::filesystem::path& socket, std::string_view body) -> std::expected<IngestReply, std::string> {
        support::http::ClientOptions options;
        options.timeout = timeout;
        options.peer_check = [](int fd) -> std::expected<void, std::string> {
          if (auto peer = platform::require_same_user(fd); !peer)
            return std::unexpected("the socket's listener is refused: " + peer.error().message());
          return {};
        };
        auto reply = support::http::unix_request(
            socket.string(), support::http::ClientRequest{"POST", "/ingest/content", body}, options);
        if (!reply) {
          if (reply.error().kind == support::http::ClientError::Kind::peer_refused)
            log::warn("Captures are not sent to {}: {}", socket.string(), reply.error().message);
          return std::unexpected(reply.error().message);
        }
        return IngestReply{reply->status, fmt::format("HTTP/1.1 {}", reply->status)};
      };
}

std::expected<void, std::string> send_to_tessel_sidecar(const std::filesystem::path& socket,
                                                        const CapturePayload& payload, const IngestPost& post) {
  std::error_code error;
  if (socket.empty() || !std::filesystem::exists(socket, error)) return std::unexpected("no socket file");
  if (!post) return std::unexpected("no client for the retrieval service");
  auto reply = post(socket, to_json(payload));
  if (!reply) return std::unexpected(reply.error());
  // The status code decides, not a "200" found anywhere in the line.
  if (reply->status == 200) log::info("Content ingested successfully");
  else log::warn("Tessel sidecar returned non-200 status: {}", reply->status_line);
  return {};
}

void run_capture_consumer(std::filesystem::path socket, QueueReceiver<CapturePayload> rx, IngestPost post) {
  while (auto payload = rx.receive()) {
    log::info("Extracted content from {}: {} chars", payload->source, payload->content.size());
    support::log::write_line(support::log::Stream::out, capture_line(*payload));
    if (!send_to_tessel_sidecar(socket, *payload, post))
      log::info("Content queued for later ingestion (sidecar not running)");
  }
}

// --- command input -------------------------------------------------------------------

void run_stdin_reader(int fd, QueueSender<RouterCommand> tx, std::size_t max_line) {
  LineReader reader(fd, max_line);
  for (;;) {
    auto next = reader.next();
    if (std::holds_alternative<LineReader::End>(next)) break;
    if (const auto* failed = std::get_if<LineReader::Failed>(&next)) {
      log::warn("Stdin read error: {}", errno_text(failed->error));
      break;
    }
    if (const auto* long_line = std::get_if<LineReader::TooLong>(&next)) {
      log::warn("Failed to parse stdin command: a line of {} bytes is longer than the limit of {} bytes",
                long_line->bytes, max_line);
      continue;
    }
    const auto& line = std::get<LineReader::Line>(next).text;
    if (!support::utf8::is_valid(line)) {
      // One bad line must not end the reader: every later command would be
      // lost while capture goes on.
      log::warn("Failed to parse stdin command: the line is not valid UTF-8");
      continue;
    }
    const auto text = support::ascii::trim(line);
    if (text.empty()) continue;
    auto command = read_router_command(text);
    if (!command) {
      log::warn("Failed to parse stdin command: {}", command.error().display());
      continue;
    }
    router_line(fmt::format("Received command: {}", debug_text(*command)));
    if (!tx.send(std::move(*command))) break;
  }
  router_line("Stdin reader exited");
}

}  // namespace conduro
