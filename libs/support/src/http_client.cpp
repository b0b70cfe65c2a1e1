#include "support/http_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/fd.hpp"
#include "support/unix_address.hpp"
#include "support/utf8.hpp"

namespace support::http {

namespace {

using Clock = std::chrono::steady_clock;

ClientError system_error(ClientError::Kind kind, int error_number) {
  return ClientError{kind, error_number, std::strerror(error_number)};
}

ClientError timeout_error() {
  return ClientError{ClientError::Kind::timeout, 0, "deadline passed"};
}

// Waits until `fd` is ready for `events` or the deadline passes. False on
// the deadline; a poll failure other than an interruption sets `error`.
bool wait_ready(int fd, short events, Clock::time_point deadline, int& error) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Rounded up, so that a wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      error = errno;
      return true;
    }
  }
}

std::expected<UniqueFd, ClientError> connect_to(std::string_view path, Clock::time_point deadline) {
  const auto addr = unix_address(path);
  if (!addr) return std::unexpected(system_error(ClientError::Kind::connect, addr.error()));

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(system_error(ClientError::Kind::connect, errno));
  if (::connect(fd.get(), as_sockaddr(*addr), sizeof(*addr)) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR)
    return std::unexpected(system_error(ClientError::Kind::connect, errno));
  // A unix socket whose backlog is full answers EAGAIN: wait for room, then
  // try again (a unix socket does not finish a connect in the background).
  for (;;) {
    int poll_error = 0;
    if (!wait_ready(fd.get(), POLLOUT, deadline, poll_error)) return std::unexpected(timeout_error());
    if (poll_error != 0) return std::unexpected(system_error(ClientError::Kind::connect, poll_error));
    if (::connect(fd.get(), as_sockaddr(*addr), sizeof(*addr)) == 0 || errno == EISCONN) return fd;
    if (errno == EAGAIN || errno == EINPROGRESS || errno == EALREADY || errno == EINTR) {
      // No room yet: poll again after a short pause, since POLLOUT on an
      // unconnected socket says nothing about the listener's backlog.
      ::usleep(5'000);
      if (Clock::now() >= deadline) return std::unexpected(timeout_error());
      continue;
    }
    return std::unexpected(system_error(ClientError::Kind::connect, errno));
  }
}

std::expected<void, ClientError> write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(ClientError{ClientError::Kind::write, 0, "failed to write whole buffer"});
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(system_error(ClientError::Kind::write, errno));
    int poll_error = 0;
    if (!wait_ready(fd, POLLOUT, deadline, poll_error)) return std::unexpected(timeout_error());
    if (poll_error != 0) return std::unexpected(system_error(ClientError::Kind::write, poll_error));
  }
  return {};
}

std::expected<std::string, ClientError> read_to_end(int fd, Clock::time_point deadline) {
  std::string out;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      out.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(system_error(ClientError::Kind::read, errno));
    int poll_error = 0;
    if (!wait_ready(fd, POLLIN, deadline, poll_error)) return std::unexpected(timeout_error());
    if (poll_error != 0) return std::unexpected(system_error(ClientError::Kind::read, poll_error));
  }
}

std::string request_text(const ClientRequest& request) {
  std::string text;
  text.reserve(128 + (request.body ? request.body->size() : 0));
  text.append(request.method).append(" ").append(request.path).append(" HTTP/1.1\r\n");
  text.append("Host: localhost\r\n");
  if (request.body) {
    text.append("Content-Type: ").append(request.content_type).append("\r\n");
    text.append("Content-Length: ").append(std::to_string(request.body->size())).append("\r\n");
  }
  text.append("Connection: close\r\n\r\n");
  if (request.body) text.append(*request.body);
  return text;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The status code: an optional "+", then decimal digits only, at most 65535.
std::optional<unsigned> parse_status(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  unsigned long value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<unsigned>(value);
}

std::expected<ClientReply, ClientError> parse_reply(std::string text) {
  const auto separator = text.find("\r\n\r\n");
  const std::string_view head =
      separator == std::string::npos ? std::string_view(text) : std::string_view(text).substr(0, separator);
  if (head.empty()) return std::unexpected(ClientError{ClientError::Kind::bad_reply, 0, "Missing HTTP status line"});
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2)
    return std::unexpected(ClientError{ClientError::Kind::bad_reply, 0, "Invalid status code: " + std::string(line)});
  const auto status = parse_status(words[1]);
  if (!status)
    return std::unexpected(
        ClientError{ClientError::Kind::bad_reply, 0, "Invalid status code: " + std::string(words[1])});

  ClientReply reply;
  reply.status = *status;
  if (separator != std::string::npos) reply.body = text.substr(separator + 4);
  return reply;
}

}  // namespace

std::expected<ClientReply, ClientError> unix_request(std::string_view socket_path, const ClientRequest& request,
                                                     const ClientOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  auto fd = connect_to(socket_path, deadline);
  if (!fd) return std::unexpected(fd.error());
  if (options.peer_check) {
    if (auto checked = options.peer_check(fd->get()); !checked)
      return std::unexpected(ClientError{ClientError::Kind::peer_refused, 0, checked.error()});
  }
  if (auto written = write_all(fd->get(), request_text(request), deadline); !written)
    return std::unexpected(written.error());
  auto text = read_to_end(fd->get(), deadline);
  if (!text) return std::unexpected(text.error());
  if (!utf8::is_valid(*text))
    return std::unexpected(ClientError{ClientError::Kind::read, 0, "stream did not contain valid UTF-8"});
  return parse_reply(std::move(*text));
}

bool is_not_listening(int error_number) noexcept {
  return error_number == ENOENT || error_number == ECONNREFUSED || error_number == ECONNRESET || error_number == EPIPE;
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace support::http
