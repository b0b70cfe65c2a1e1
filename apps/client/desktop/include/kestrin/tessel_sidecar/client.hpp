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

namespace kestrin {

inline constexpr std::string_view kDefaultSidecarSocket = "/tmp/tessel-v13.sock";

// TESSEL_SOCKET when it is set and valid UTF-8 (even empty), otherwise
// "/tmp/tessel-v13.sock". Read afresh at each call.
std::string sidecar_socket_path();

struct TesselClientError {
  enum class Kind { ConnectionFailed, WriteFailed, ReadFailed, Serialization, Deserialization, Http, Unavailable, Timeout };
  Kind kind = Kind::ConnectionFailed;
  std::string message;               // ConnectionFailed, WriteFailed, ReadFailed, Serialization, Deserialization, Http
  std::uint16_t status = 0;          // Http
  std::chrono::milliseconds timeout{};  // Timeout
  // "Connection failed: …", "HTTP error: 404 - …", "Sidecar unavailable",
  // "Request timed out after 30s".
  [[nodiscard]] std::string display() const;
};

template <class T>
using TesselResult = std::expected<T, TesselClientError>;

// --- replies ---------------------------------------------------------------------

struct HealthResponse {
  std::string status;
  static constexpr std::string_view json_name = "HealthResponse";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("status", &HealthResponse::status)};
  }
};

struct StatusResponse {
  std::string status;
  std::uint64_t uptime_seconds = 0;
  std::uint64_t episodic_chunks = 0;
  std::uint64_t directive_chunks = 0;
  // "stand-in" while the service ranks with the generated stand-in model,
  // "sentence" with a sentence model; absent from older services.
  std::optional<std::string> model;
  static constexpr std::string_view json_name = "StatusResponse";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("status", &StatusResponse::status),
                      field("uptime_seconds", &StatusResponse::uptime_seconds),
                      field("episodic_chunks", &StatusResponse::episodic_chunks),
                      field("directive_chunks", &StatusResponse::directive_chunks),
                      field("model", &StatusResponse::model)};
  }
};

struct SearchResultDto {
  std::string text;
  float score = 0;
  std::string source_type;
  std::string source;
  std::uint64_t index = 0;
  std::optional<std::string> app_name;
  std::optional<std::string> title;
  static constexpr std::string_view json_name = "SearchResultDto";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("text", &SearchResultDto::text),         field("score", &SearchResultDto::score),
                      field("source_type", &SearchResultDto::source_type), field("source", &SearchResultDto::source),
                      field("index", &SearchResultDto::index),       field("app_name", &SearchResultDto::app_name),
                      field("title", &SearchResultDto::title)};
  }
};

struct QueryResponse {
  std::vector<SearchResultDto> results;
  std::uint64_t count = 0;
  double latency_ms = 0;
  static constexpr std::string_view json_name = "QueryResponse";
  static constexpr auto json_fields() {
    using support::json::field;
    namespace flags = support::json::flags;
    return std::tuple{field("results", &QueryResponse::results, flags::required),
                      field("count", &QueryResponse::count), field("latency_ms", &QueryResponse::latency_ms)};
  }
};

struct IngestContentResponse {
  std::string status;
  std::optional<std::string> tessel_doc_id;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> vectors_created;
  std::optional<std::uint64_t> vectors_deleted;
  std::optional<std::string> message;
  std::optional<double> latency_ms;
  static constexpr std::string_view json_name = "IngestContentResponse";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("status", &IngestContentResponse::status),
                      field("tessel_doc_id", &IngestContentResponse::tessel_doc_id),
                      field("chunk_count", &IngestContentResponse::chunk_count),
                      field("vectors_created", &IngestContentResponse::vectors_created),
                      field("vectors_deleted", &IngestContentResponse::vectors_deleted),
                      field("message", &IngestContentResponse::message),
                      field("latency_ms", &IngestContentResponse::latency_ms)};
  }
};

struct IngestFileResponse {
  std::uint64_t chunk_count = 0;
  std::string doc_id;
  static constexpr std::string_view json_name = "IngestFileResponse";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("chunk_count", &IngestFileResponse::chunk_count),
                      field("doc_id", &IngestFileResponse::doc_id)};
  }
};

struct DirectiveInfoDto {
  std::string id;
  std::string title;
  std::uint64_t chunk_count = 0;
  static constexpr std::string_view json_name = "DirectiveInfoDto";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("id", &DirectiveInfoDto::id), field("title", &DirectiveInfoDto::title),
                      field("chunk_count", &DirectiveInfoDto::chunk_count)};
  }
};

struct DeleteContentResponse {
  bool success = false;
  std::uint64_t vectors_removed = 0;
  std::uint64_t chunks_removed = 0;
  static constexpr std::string_view json_name = "DeleteContentResponse";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("success", &DeleteContentResponse::success),
                      field("vectors_removed", &DeleteContentResponse::vectors_removed),
                      field("chunks_removed", &DeleteContentResponse::chunks_removed)};
  }
};

struct CalibrateResponse {
  std::uint64_t items_processed = 0;
  std::uint64_t iterations = 0;
  float final_loss = 0;
  float loss_improvement = 0;
  double latency_ms = 0;
  static constexpr std::string_view json_name = "CalibrateResponse";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("items_processed", &CalibrateResponse::items_processed),
                      field("iterations", &CalibrateResponse::iterations),
                      field("final_loss", &CalibrateResponse::final_loss),
                      field("loss_improvement", &CalibrateResponse::loss_improvement),
                      field("latency_ms", &CalibrateResponse::latency_ms)};
  }
};

// --- request bodies ------------------------------------------------------------------

struct IngestContentRequest {
  std::string source;
  std::string url;
  std::string content;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> channel;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<bool> append_mode;
  static constexpr std::string_view json_name = "IngestContentRequest";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("source", &IngestContentRequest::source),
                      field("url", &IngestContentRequest::url),
                      field("content", &IngestContentRequest::content),
                      field("title", &IngestContentRequest::title),
                      field("author", &IngestContentRequest::author),
                      field("channel", &IngestContentRequest::channel),
                      field("app_name", &IngestContentRequest::app_name),
                      field("bundle_id", &IngestContentRequest::bundle_id),
                      field("append_mode", &IngestContentRequest::append_mode)};
  }
};

struct QueryRequest {
  std::string query;
  std::uint64_t top_k = 10;
  std::optional<float> min_score;
  std::optional<float> max_score;
  std::optional<std::string> source_filter;
  static constexpr std::string_view json_name = "QueryRequest";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("query", &QueryRequest::query), field("top_k", &QueryRequest::top_k),
                      field("min_score", &QueryRequest::min_score), field("max_score", &QueryRequest::max_score),
                      field("source_filter", &QueryRequest::source_filter)};
  }
};

struct DirectiveRequest {
  std::string id;
  std::string title;
  std::string content;
  static constexpr std::string_view json_name = "DirectiveRequest";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("id", &DirectiveRequest::id), field("title", &DirectiveRequest::title),
                      field("content", &DirectiveRequest::content)};
  }
};

struct CalibrationFeedback {
  std::string query;
  std::string selected_text;
  bool is_positive = false;
  std::optional<float> relevance;
  std::optional<std::uint64_t> index;
  static constexpr std::string_view json_name = "CalibrationFeedback";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("query", &CalibrationFeedback::query),
                      field("selected_text", &CalibrationFeedback::selected_text),
                      field("is_positive", &CalibrationFeedback::is_positive),
                      field("relevance", &CalibrationFeedback::relevance),
                      field("index", &CalibrationFeedback::index)};
  }
};

struct CalibrateRequest {
  std::vector<CalibrationFeedback> feedback;
  float learning_rate = 0;
  std::uint64_t iterations = 0;
  static constexpr std::string_view json_name = "CalibrateRequest";
  static constexpr auto json_fields() {
    using support::json::field;
    namespace flags = support::json::flags;
    return std::tuple{field("feedback", &CalibrateRequest::feedback, flags::required),
                      field("learning_rate", &CalibrateRequest::learning_rate),
                      field("iterations", &CalibrateRequest::iterations)};
  }
};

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
  [[nodiscard]] TesselResult<IngestContentResponse> post_ingest_content(const IngestContentRequest& request) const;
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
