#pragma once
// The client of the retrieval service's routes: one HTTP/1.1 request per
// connection over the service's unix socket, the whole exchange (connect,
// write, read) within the client's time limit, the reply decoded into the route's
// record. The listener must run as this user; another user's socket at the
// path is refused before anything is sent.
//
// Every call blocks its thread until the exchange ends: call it from a
// command body or the runtime's blocking pool, never from a runtime worker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/json.hpp"
#include "wire/retrieval.hpp"

namespace kestrin {

inline constexpr std::string_view kDefaultSidecarSocket = "/tmp/tessel-v13.sock";

// TESSEL_SOCKET when it is set and valid UTF-8 (even empty), otherwise
// "/tmp/tessel-v13.sock". Read afresh at each call.
std::string sidecar_socket_path();

struct TesselClientError {
  enum class Kind {
    ConnectionFailed,
    WriteFailed,
    ReadFailed,
    Serialization,
    Deserialization,
    Http,
    Unavailable,
    Timeout
  };
  Kind kind = Kind::ConnectionFailed;
  std::string message;       // ConnectionFailed, WriteFailed, ReadFailed, Serialization, Deserialization, Http
  std::uint16_t status = 0;  // Http
  std::chrono::milliseconds timeout{};  // Timeout
  // "Connection failed: …", "HTTP error: 404 - …", "Sidecar unavailable",
  // "Request timed out after 30s".
  [[nodiscard]] std::string display() const;
};

template <class T>
using TesselResult = std::expected<T, TesselClientError>;

// --- bodies ---------------------------------------------------------------------------

// The service's request and reply bodies, shared with the service.
using wire::CalibrateRequest;
using wire::CalibrateResponse;
using wire::CalibrationFeedback;
using wire::DeleteContentResponse;
using wire::DirectiveInfoDto;
using wire::DirectiveRequest;
using wire::HealthResponse;
using wire::IngestContentResponse;
using wire::IngestFileResponse;
using wire::IngestPayload;
using wire::QueryRequest;
using wire::QueryResponse;
using wire::SearchResultDto;
using wire::StatusResponse;

// --- the client ------------------------------------------------------------------------

class TesselSidecarClient {
 public:
  static constexpr std::string_view state_name = "TesselSidecarClient";
  static constexpr std::chrono::seconds kRequestTimeout{30};

  explicit TesselSidecarClient(std::string socket_path, std::chrono::milliseconds timeout = kRequestTimeout)
      : socket_path_(std::move(socket_path)), timeout_(timeout) {}

  [[nodiscard]] const std::string& socket_path() const { return socket_path_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

  // One request; `body` is JSON text, none sends no body. The reply's body
  // on a 2xx status ("{}" when it is empty).
  [[nodiscard]] TesselResult<std::string> sidecar_request(std::string_view method, std::string_view path,
                                                          std::optional<std::string_view> body) const;
  // POST with the body null; the reply read as any JSON value.
  [[nodiscard]] TesselResult<support::json::Value> post_empty(std::string_view path) const;

  [[nodiscard]] TesselResult<HealthResponse> check_health() const;
  [[nodiscard]] TesselResult<StatusResponse> get_status() const;
  [[nodiscard]] TesselResult<support::json::Value> send_stop_request() const;
  [[nodiscard]] TesselResult<support::json::Value> reset_adapter() const;
  [[nodiscard]] TesselResult<support::json::Value> clear_episodic() const;
  [[nodiscard]] TesselResult<IngestContentResponse> post_ingest_content(const IngestPayload& request) const;
  [[nodiscard]] TesselResult<DeleteContentResponse> delete_content_request(std::string_view tessel_doc_id) const;
  [[nodiscard]] TesselResult<QueryResponse> query(const QueryRequest& request) const;
  [[nodiscard]] TesselResult<IngestFileResponse> ingest_directive(const DirectiveRequest& request) const;
  [[nodiscard]] TesselResult<std::vector<DirectiveInfoDto>> list_directives() const;
  [[nodiscard]] TesselResult<support::json::Value> delete_directive_request(std::string_view id) const;
  [[nodiscard]] TesselResult<CalibrateResponse> calibrate(const CalibrateRequest& request) const;

 private:
  template <class T>
  TesselResult<T> decoded(TesselResult<std::string> body) const;

  std::string socket_path_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kestrin
