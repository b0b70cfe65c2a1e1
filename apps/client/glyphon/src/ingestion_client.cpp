#include "glyphon/ingestion_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "glyphon/log.hpp"
#include "platform/peer_credentials.hpp"
#include "support/fd.hpp"
#include "support/unix_address.hpp"
#include "support/utf8.hpp"

namespace glyphon {

namespace {

namespace log = support::log;
constexpr std::size_t kReplyBytes = 4096;

timeval to_timeval(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1000000.0);
  return tv;
}

// Sleeps `seconds` unless a stop is requested first; false when stopped.
bool pause_for(double seconds, std::stop_token stop) {
  if (!std::isfinite(seconds) || seconds <= 0) return !stop.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

std::string default_ingestion_socket() {
  const char* configured = std::getenv(kIngestionSocketVariable);
  return configured != nullptr && *configured != '\0' ? configured : kDefaultIngestionSocket;
}

std::string IngestionError::error_description() const {
  switch (kind) {
    case Kind::connection_failed:
      return fmt::format("Failed to connect to ingestion service (errno: {})", error_number);
    case Kind::send_failed: return fmt::format("Failed to send data (sent {} of {} bytes)", sent, expected);
    case Kind::decoding_failed: return "Failed to decode response: " + decoder_error;
    case Kind::socket_creation_failed: return "Failed to create Unix socket";
    case Kind::no_response: return "No response from ingestion service";
    case Kind::service_unavailable: return "Ingestion service is not available";
    case Kind::cancelled: return "The send was cancelled";
  }
  return {};
}

IngestionClient::IngestionClient() : IngestionClient(Config()) {}

bool IngestionClient::is_service_available() const {
  struct stat st {};
  return ::lstat(config_.socket_path.c_str(), &st) == 0;
}

IngestionClient::Result IngestionClient::perform_socket_send(const std::string& json) const {
  support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IngestionError{IngestionError::Kind::socket_creation_failed});
  const timeval tv = to_timeval(config_.timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

  const auto address = support::unix_address(config_.socket_path);
  if (!address) return std::unexpected(IngestionError{IngestionError::Kind::connection_failed, address.error()});
  if (::connect(fd.get(), support::as_sockaddr(*address), sizeof(*address)) != 0)
    return std::unexpected(IngestionError{IngestionError::Kind::connection_failed, errno});

  // Screen text goes only to a listener run by the same user: another user
  // could have bound the fixed path first.
  auto peer = platform::peer_credentials(fd.get());
  if (!peer || peer->uid != config_.expected_peer_uid) {
    log::error(channel::ingestion_client,
               "Refused the ingestion service at the socket path: it does not run as this user");
    return std::unexpected(IngestionError{IngestionError::Kind::connection_failed, EPERM});
  }

  const std::string message = json + "\n";
  const ssize_t sent = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(message.size()))
    return std::unexpected(IngestionError{IngestionError::Kind::send_failed, 0, sent < 0 ? -1 : sent,
                                          static_cast<std::int64_t>(message.size())});

  char buffer[kReplyBytes];
  ssize_t got = 0;
  do {
    got = ::recv(fd.get(), buffer, sizeof(buffer), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::unexpected(IngestionError{IngestionError::Kind::no_response});
  std::string_view reply(buffer, static_cast<std::size_t>(got));
  if (const auto nl = reply.find('\n'); nl != std::string_view::npos) reply = reply.substr(0, nl);
  auto decoded = support::json::read_from_text<IngestionResponse>(reply);
  if (!decoded) {
    // The reply's text is the peer's: only its size goes to the log.
    log::error(channel::ingestion_client, "Failed to decode response ({} bytes)", reply.size());
    IngestionError error{IngestionError::Kind::decoding_failed};
    error.decoder_error = decoded.error().display();
    return std::unexpected(std::move(error));
  }
  return std::move(*decoded);
}

IngestionClient::Result IngestionClient::send(const CapturePayload& payload, std::stop_token stop) {
  const std::string json = support::json::to_text(payload);
  const std::int64_t attempts = std::max<std::int64_t>(config_.retry_count, 1);
  Result last = std::unexpected(IngestionError{IngestionError::Kind::service_unavailable});
  for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
    last = perform_socket_send(json);
    if (last) {
      log::info(channel::ingestion_client, "Payload sent successfully: {}", last->action);
      return last;
    }
    log::error(channel::ingestion_client, "Send attempt {} failed: {}", attempt, last.error().error_description());
    if (attempt < attempts && !pause_for(config_.retry_delay, stop))
      return std::unexpected(IngestionError{IngestionError::Kind::cancelled});
  }
  return last;
}

std::vector<std::pair<CapturePayload, IngestionClient::Result>> IngestionClient::send_batch(
    const std::vector<CapturePayload>& payloads, std::stop_token stop) {
  std::vector<std::pair<CapturePayload, Result>> out;
  for (const auto& payload : payloads) out.emplace_back(payload, send(payload, stop));
  return out;
}

}  // namespace glyphon
