// The service's routes and what they share: the request and reply records,
// the error reply, the reading of JSON bodies with their rejections, and
// the score log of the query routes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sidecar/service.hpp"
#include "support/http_server.hpp"
#include "support/json.hpp"
#include "tessel/error.hpp"

namespace sidecar {

// A route's failure: its kind gives the status, its message the body
// {"error": message}.
struct ErrorReply {
  enum class Kind { Internal, NotFound, BadRequest };
  Kind kind = Kind::Internal;
  std::string message;

  static ErrorReply internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static ErrorReply engine(const tessel::EngineError& e) { return {Kind::Internal, e.display()}; }
};

support::http::Response error_response(const ErrorReply& error);

using RouteResult = std::expected<support::http::Response, ErrorReply>;

// ---- request bodies -------------------------------------------------------------------

struct QueryRequest {
  std::string query;
  std::optional<std::uint64_t> top_k;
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

struct IngestPayloadBody {
  std::string source;
  std::string url;
  std::string content;
  std::optional<std::string> title;
  std::optional<bool> append_mode;
  std::optional<std::string> bundle_id;
  std::optional<std::string> app_name;
  std::optional<std::string> channel;
  std::optional<std::string> author;
  static constexpr std::string_view json_name = "IngestPayload";
  static constexpr auto json_fields() {
    using support::json::field;
    using B = IngestPayloadBody;
    return std::tuple{field("source", &B::source),       field("url", &B::url),
                      field("content", &B::content),     field("title", &B::title),
                      field("append_mode", &B::append_mode), field("bundle_id", &B::bundle_id),
                      field("app_name", &B::app_name),   field("channel", &B::channel),
                      field("author", &B::author)};
  }
};

struct IngestTextRequest {
  std::string text;
  std::string source;
  static constexpr std::string_view json_name = "IngestTextRequest";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("text", &IngestTextRequest::text), field("source", &IngestTextRequest::source)};
  }
};

struct IngestFileRequest {
  std::string path;
  std::string content;
  static constexpr std::string_view json_name = "IngestFileRequest";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("path", &IngestFileRequest::path), field("content", &IngestFileRequest::content)};
  }
};

struct IngestDirectoryRequest {
  std::string path;
  std::vector<std::string> extensions;
  std::optional<bool> recursive;
  static constexpr std::string_view json_name = "IngestDirectoryRequest";
  static constexpr auto json_fields() {
    using support::json::field;
    using R = IngestDirectoryRequest;
    return std::tuple{field("path", &R::path), field("extensions", &R::extensions, support::json::flags::required),
                      field("recursive", &R::recursive)};
  }
};

struct IngestDirectiveRequest {
  std::string id;
  std::string title;
  std::string content;
  static constexpr std::string_view json_name = "IngestDirectiveRequest";
  static constexpr auto json_fields() {
    using support::json::field;
    using R = IngestDirectiveRequest;
    return std::tuple{field("id", &R::id), field("title", &R::title), field("content", &R::content)};
  }
};

struct CalibrateRequestFeedbackItem {
  std::string query;
  std::string selected_text;
  bool is_positive = false;
  std::optional<float> relevance;
  std::optional<std::uint64_t> index;
  static constexpr std::string_view json_name = "CalibrateRequestFeedbackItem";
  static constexpr auto json_fields() {
    using support::json::field;
    using R = CalibrateRequestFeedbackItem;
    return std::tuple{field("query", &R::query), field("selected_text", &R::selected_text),
                      field("is_positive", &R::is_positive), field("relevance", &R::relevance),
                      field("index", &R::index)};
  }
};

struct CalibrateRequest {
  std::vector<CalibrateRequestFeedbackItem> feedback;
  std::optional<float> learning_rate;
  std::optional<std::uint64_t> iterations;
  static constexpr std::string_view json_name = "CalibrateRequest";
  static constexpr auto json_fields() {
    using support::json::field;
    using R = CalibrateRequest;
    return std::tuple{field("feedback", &R::feedback, support::json::flags::required),
                      field("learning_rate", &R::learning_rate), field("iterations", &R::iterations)};
  }
};

// The body read into a record, or the plain-text rejection (400, 413, 422).
template <class T>
std::expected<T, support::http::Response> read_json_body(const support::http::Body& body);

// True when the Content-Type names JSON (application/json or a +json type).
bool is_json_content_type(const std::string* content_type);

// ---- query texts in log lines -------------------------------------------------------------

// The first 80 characters with line feeds as blanks, then "...".
std::string score_log_text(std::string_view text);
// A float as its shortest decimal form ("0.5", "1"), and in the diagnostic
// form of an optional ("None", "Some(0.5)", "Some(1.0)").
std::string float_text(float value);
std::string optional_float_debug(const std::optional<float>& value);

// ---- the handlers ------------------------------------------------------------------------

RouteResult handle_health();
RouteResult handle_status(const ServiceState& state);
RouteResult handle_stats(const ServiceState& state);
RouteResult handle_save(const ServiceState& state);
RouteResult handle_clear_all(const ServiceState& state);
RouteResult handle_clear_directives(const ServiceState& state);
RouteResult handle_clear_episodic(const ServiceState& state);
RouteResult handle_reset_adapter(const ServiceState& state);
RouteResult handle_stop(const ServiceState& state);
RouteResult handle_ingest_content(const ServiceState& state, IngestPayloadBody body);
RouteResult handle_ingest_text(const ServiceState& state, const IngestTextRequest& body);
RouteResult handle_ingest_file(const ServiceState& state, const IngestFileRequest& body);
RouteResult handle_ingest_directory(const ServiceState& state, const IngestDirectoryRequest& body);
RouteResult handle_ingest_directive(const ServiceState& state, const IngestDirectiveRequest& body);
RouteResult handle_list_directives(const ServiceState& state);
RouteResult handle_get_directive(const ServiceState& state, const std::string& id);
RouteResult handle_update_directive(const ServiceState& state, const std::string& id,
                                    const IngestDirectiveRequest& body);
RouteResult handle_delete_directive(const ServiceState& state, const std::string& id);
RouteResult handle_get_content(const ServiceState& state, const std::string& id);
RouteResult handle_delete_content(const ServiceState& state, const std::string& id);
RouteResult handle_query(const ServiceState& state, const QueryRequest& body);
RouteResult handle_query_episodic(const ServiceState& state, const QueryRequest& body);
RouteResult handle_query_directives(const ServiceState& state, const QueryRequest& body);
RouteResult handle_calibrate(const ServiceState& state, const CalibrateRequest& body);

}  // namespace sidecar
