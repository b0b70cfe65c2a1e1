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
  enum class Kind { connectionFailed, sendFailed, decodingFailed, socketCreationFailed, noResponse, serviceUnavailable,
                    cancelled };
  Kind kind = Kind::connectionFailed;
  int error_number = 0;         // connectionFailed
  std::int64_t sent = 0;        // sendFailed (-1: the send call failed)
  std::int64_t expected = 0;    // sendFailed
  std::string decoder_error;    // decodingFailed
  [[nodiscard]] std::string errorDescription() const;
};

// The socket path the service uses: GLYPHON_INGESTION_SOCKET when set, else
// the fixed default.
inline constexpr const char* kIngestionSocketVariable = "GLYPHON_INGESTION_SOCKET";
inline constexpr const char* kDefaultIngestionSocket = "/tmp/kestrin-ingestion.sock";
std::string default_ingestion_socket();

class IngestionClient {
 public:
  struct Config {
    std::string socketPath = default_ingestion_socket();
    double timeout = 5.0;      // seconds, each of receive and send
    std::int64_t retryCount = 3;
    double retryDelay = 1.0;   // seconds
    // The user the listener must run as (this program's effective user).
    uid_t expectedPeerUid = ::geteuid();
  };
  using Result = std::expected<IngestionResponse, IngestionError>;

  IngestionClient();
  explicit IngestionClient(Config config) : config_(std::move(config)) {}

  [[nodiscard]] const Config& config() const { return config_; }
  void updateConfig(Config config) { config_ = std::move(config); }

  // A file of any kind exists at the socket path.
  [[nodiscard]] bool isServiceAvailable() const;
  // All attempts; a stop request ends a pause between attempts at once with
  // `cancelled`.
  Result send(const CapturePayload& payload, std::stop_token stop = {});
  std::vector<std::pair<CapturePayload, Result>> sendBatch(const std::vector<CapturePayload>& payloads,
                                                           std::stop_token stop = {});

  // One attempt with the bytes of one JSON line (without its line feed).
  Result performSocketSend(const std::string& json) const;

 private:
  Config config_;
};

}  // namespace glyphon
