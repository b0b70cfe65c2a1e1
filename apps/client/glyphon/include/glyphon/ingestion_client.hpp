// Hands processed captures to the local ingestion service: over a unix
// stream socket, one connection per attempt, one JSON line out and one JSON
// line back, with send and receive time-outs and a fixed number of attempts.
// The listener must run as this user: the client checks its peer after
// connecting and refuses any other.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "glyphon/types.hpp"

namespace glyphon {

struct IngestionError {
  enum class Kind {
    connection_failed,
    send_failed,
    decoding_failed,
    socket_creation_failed,
    no_response,
    service_unavailable,
    cancelled
  };
  Kind kind = Kind::connection_failed;
  int error_number = 0;       // connection_failed
  std::int64_t sent = 0;      // send_failed (-1: the send call failed)
  std::int64_t expected = 0;  // send_failed
  std::string decoder_error;  // decoding_failed
  [[nodiscard]] std::string error_description() const;
};

// The socket path the service uses: GLYPHON_INGESTION_SOCKET when set, else
// the fixed default.
inline constexpr const char* kIngestionSocketVariable = "GLYPHON_INGESTION_SOCKET";
inline constexpr const char* kDefaultIngestionSocket = "/tmp/kestrin-ingestion.sock";
std::string default_ingestion_socket();

class IngestionClient {
 public:
  struct Config {
    std::string socket_path = default_ingestion_socket();
    double timeout = 5.0;  // seconds, each of receive and send
    std::int64_t retry_count = 3;
    double retry_delay = 1.0;  // seconds
    // The user the listener must run as (this program's effective user).
    uid_t expected_peer_uid = ::geteuid();
  };
  using Result = std::expected<IngestionResponse, IngestionError>;

  IngestionClient();
  explicit IngestionClient(Config config) : config_(std::move(config)) {}

  [[nodiscard]] const Config& config() const { return config_; }
  void update_config(Config config) { config_ = std::move(config); }

  // A file of any kind exists at the socket path.
  [[nodiscard]] bool is_service_available() const;
  // All attempts; a stop request ends a pause between attempts at once with
  // `cancelled`.
  Result send(const CapturePayload& payload, std::stop_token stop = {});
  std::vector<std::pair<CapturePayload, Result>> send_batch(const std::vector<CapturePayload>& payloads,
                                                            std::stop_token stop = {});

  // One attempt with the bytes of one JSON line (without its line feed).
  Result perform_socket_send(const std::string& json) const;

 private:
  Config config_;
};

}  // namespace glyphon
