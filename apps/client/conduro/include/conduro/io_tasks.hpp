// The router's tasks beside its main task: the browser-content socket, the
// capture output (standard output, then the retrieval service) and the
// command input. They meet the main task only through the queues.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "conduro/bounded_queue.hpp"
#include "conduro/types.hpp"
#include "support/fd.hpp"

namespace conduro {

// --- browser-content socket ----------------------------------------------------

inline constexpr std::string_view kChromeSocketPath = "/tmp/kestrin-chrome.sock";
// Overrides the socket's path, so tests running side by side never share it.
inline constexpr const char* kChromeSocketVariable = "CONDURO_CHROME_SOCKET";

struct ChromeSocketOptions {
  std::filesystem::path path{std::string(kChromeSocketPath)};
  // A line longer than this is discarded whole, with a warning; reading goes
  // on after its line feed. A page's text as JSON fits well within it.
  std::size_t max_line = std::size_t{32} << 20;
  // The only user whose connections are served (this process's own).
  uid_t expected_uid = 0;
  // Connections served at once, each on a thread of its own; one more is
  // closed unread, with a warning, until one of them ends. A companion
  // program holds one.
  std::size_t max_connections = 32;
};

// The socket path: the override when set and not empty, else the fixed one.
std::filesystem::path chrome_socket_path_from_environment();

// A listening socket at the path (any file there removed first), 0600.
std::expected<support::UniqueFd, std::string> bind_chrome_socket(const std::filesystem::path& path);

// Accepts connections for ever, each served on a thread of its own, at most
// `max_connections` at once; a connection of another user, or one over the
// limit, is closed unread. Ends only when binding
// fails, with the error logged.
void run_chrome_socket_listener(QueueSender<ExtractedContent> tx, ChromeSocketOptions options);
// The same on a socket already bound.
void serve_chrome_socket(support::UniqueFd listener, QueueSender<ExtractedContent> tx, ChromeSocketOptions options);

// Reads one connection's lines into the queue until it ends.
void handle_chrome_connection(support::UniqueFd connection, QueueSender<ExtractedContent> tx, std::size_t max_line);

// One line's record, when it is one (either form); logs as the line demands.
std::optional<ExtractedContent> read_chrome_line(std::string_view line);

// --- capture output ------------------------------------------------------------------

inline constexpr std::string_view kDefaultTesselSocket = "/tmp/tessel-v13.sock";

// What the retrieval service answered a post: its status code and its
// status line as received ("HTTP/1.1 200 OK").
struct IngestReply {
  unsigned status = 0;
  std::string status_line;
};

// Posts one JSON body to POST /ingest/content on the service listening at a
// unix socket, one request per connection ("Connection: close"), and answers
// its reply or why the post failed. The listener must be this user's, and
// the exchange is bounded in time.
using IngestPost =
    std::function<std::expected<IngestReply, std::string>(const std::filesystem::path& socket, std::string_view body)>;

// The post through the project's unix-socket HTTP client: the listener must
// run as this user (another user could bind the path first and receive the
// captured text), and connecting, writing and reading each end after
// `timeout`, so a service that never answers cannot hold captures back.
IngestPost unix_socket_ingest_post(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Posts one record when the socket file exists; success also for a reply
// other than 200, which is logged with its status line.
std::expected<void, std::string> send_to_tessel_sidecar(const std::filesystem::path& socket,
                                                        const CapturePayload& payload, const IngestPost& post);

// Writes every record as a capture line, then posts it; returns when the
// queue is closed and empty.
void run_capture_consumer(std::filesystem::path socket, QueueReceiver<CapturePayload> rx, IngestPost post);

// --- command input -------------------------------------------------------------------

inline constexpr std::size_t kMaxCommandLine = std::size_t{4} << 20;

// Reads command lines from `fd` until it ends, fails or the queue closes.
void run_stdin_reader(int fd, QueueSender<RouterCommand> tx, std::size_t max_line = kMaxCommandLine);

}  // namespace conduro
