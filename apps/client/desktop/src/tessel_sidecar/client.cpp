#include "kestrin/tessel_sidecar/client.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/peer_credentials.hpp"
#include "support/http_client.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace {

namespace http = support::http;
namespace json = support::json;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
}

TesselClientError error(TesselClientError::Kind kind, std::string message) {
  TesselClientError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// The message of a failed status: the service's {"error": text} when the
// body is such an object, else the whole body, or "HTTP {status} error".
std::string http_error_message(unsigned status, const std::string& body) {
  if (body.empty()) return fmt::format("HTTP {} error", status);
  if (auto value = json::parse(body); value) {
    if (value->if_object() != nullptr) {
      if (const auto* message = value->find("error"); message != nullptr && message->if_string() != nullptr)
        return *message->if_string();
    }
  }
  return body;
}

template <class T>
std::string encode(const T& value) {
  return json::to_text(value);
}

}  // namespace

std::string sidecar_socket_path() {
  const char* value = std::getenv("TESSEL_SOCKET");
  if (value != nullptr && support::utf8::is_valid(value)) return value;
  return std::string(kDefaultSidecarSocket);
}

std::string TesselClientError::display() const {
  switch (kind) {
    case Kind::ConnectionFailed: return "Connection failed: " + message;
    case Kind::WriteFailed: return "Write failed: " + message;
    case Kind::ReadFailed: return "Read failed: " + message;
    case Kind::Serialization: return "Serialization error: " + message;
    case Kind::Deserialization: return "Deserialization error: " + message;
    case Kind::Http: return fmt::format("HTTP error: {} - {}", status, message);
    case Kind::Unavailable: return "Sidecar unavailable";
    case Kind::Timeout: return "Request timed out after " + duration_text(timeout);
  }
  return message;
}

TesselResult<std::string> TesselSidecarClient::sidecar_request(std::string_view method, std::string_view path,
                                                               std::optional<std::string_view> body) const {
  http::ClientOptions options;
  options.timeout = timeout_;
  // Only a service of this user may receive what is sent (captured text).
  options.peer_check = [](int fd) -> std::expected<void, std::string> {
    if (auto peer = platform::require_same_user(fd); !peer)
      return std::unexpected("the socket's listener is refused: " + peer.error().message());
    return {};
  };
  auto reply = http::unix_request(socket_path_, http::ClientRequest{method, path, body}, options);
  if (!reply) {
    const auto& e = reply.error();
    switch (e.kind) {
      case http::ClientError::Kind::connect:
        // Decided by the error number: no socket file, nobody listening, or
        // the connection reset while it was made mean the service is down.
        if (http::is_not_listening(e.error_number)) {
          TesselClientError down;
          down.kind = TesselClientError::Kind::Unavailable;
          return std::unexpected(down);
        }
        return std::unexpected(error(TesselClientError::Kind::ConnectionFailed, e.message));
      case http::ClientError::Kind::peer_refused:
        return std::unexpected(error(TesselClientError::Kind::ConnectionFailed, e.message));
      case http::ClientError::Kind::write:
        return std::unexpected(error(TesselClientError::Kind::WriteFailed, e.message));
      case http::ClientError::Kind::read:
      case http::ClientError::Kind::bad_reply:
        return std::unexpected(error(TesselClientError::Kind::ReadFailed, e.message));
      case http::ClientError::Kind::timeout: {
        TesselClientError late;
        late.kind = TesselClientError::Kind::Timeout;
        late.timeout = timeout_;
        return std::unexpected(late);
      }
    }
  }
  if (reply->status >= 200 && reply->status <= 299) {
    if (reply->body.empty()) return std::string("{}");
    return std::move(reply->body);
  }
  TesselClientError failed = error(TesselClientError::Kind::Http, http_error_message(reply->status, reply->body));
  failed.status = static_cast<std::uint16_t>(reply->status);
  return std::unexpected(failed);
}

template <class T>
TesselResult<T> TesselSidecarClient::decoded(TesselResult<std::string> body) const {
  if (!body) return std::unexpected(body.error());
  auto value = json::read_from_text<T>(*body);
  if (!value) return std::unexpected(error(TesselClientError::Kind::Deserialization, value.error().display()));
  return std::move(*value);
}

TesselResult<json::Value> TesselSidecarClient::post_empty(std::string_view path) const {
  return decoded<json::Value>(sidecar_request("POST", path, std::string_view("null")));
}

TesselResult<HealthResponse> TesselSidecarClient::check_health() const {
  return decoded<HealthResponse>(sidecar_request("GET", "/health", std::nullopt));
}

TesselResult<StatusResponse> TesselSidecarClient::get_status() const {
  return decoded<StatusResponse>(sidecar_request("GET", "/status", std::nullopt));
}

TesselResult<json::Value> TesselSidecarClient::send_stop_request() const {
  return post_empty("/stop");
}

TesselResult<json::Value> TesselSidecarClient::reset_adapter() const {
  return post_empty("/adapter/reset");
}

TesselResult<json::Value> TesselSidecarClient::clear_episodic() const {
  return post_empty("/clear/episodic");
}

TesselResult<IngestContentResponse> TesselSidecarClient::post_ingest_content(const IngestPayload& request) const {
  const std::string body = encode(request);
  return decoded<IngestContentResponse>(sidecar_request("POST", "/ingest/content", body));
}

TesselResult<DeleteContentResponse> TesselSidecarClient::delete_content_request(std::string_view tessel_doc_id) const {
  const std::string path = "/content/" + http::encode_path_segment(tessel_doc_id);
  return decoded<DeleteContentResponse>(sidecar_request("DELETE", path, std::nullopt));
}

TesselResult<QueryResponse> TesselSidecarClient::query(const QueryRequest& request) const {
  const std::string body = encode(request);
  return decoded<QueryResponse>(sidecar_request("POST", "/query", body));
}

TesselResult<IngestFileResponse> TesselSidecarClient::ingest_directive(const DirectiveRequest& request) const {
  const std::string body = encode(request);
  return decoded<IngestFileResponse>(sidecar_request("POST", "/ingest/directive", body));
}

TesselResult<std::vector<DirectiveInfoDto>> TesselSidecarClient::list_directives() const {
  return decoded<std::vector<DirectiveInfoDto>>(sidecar_request("GET", "/directives", std::nullopt));
}

TesselResult<json::Value> TesselSidecarClient::delete_directive_request(std::string_view id) const {
  const std::string path = "/directives/" + http::encode_path_segment(id);
  return decoded<json::Value>(sidecar_request("DELETE", path, std::nullopt));
}

TesselResult<CalibrateResponse> TesselSidecarClient::calibrate(const CalibrateRequest& request) const {
  const std::string body = encode(request);
  return decoded<CalibrateResponse>(sidecar_request("POST", "/calibrate", body));
}

}  // namespace kestrin
