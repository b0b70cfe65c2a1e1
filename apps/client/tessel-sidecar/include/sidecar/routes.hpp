// The service's routes and what they share: the request and reply records,
// the error reply, the reading of JSON bodies with their rejections, and
// the score log of the query routes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sidecar/service.hpp"
#include "support/http_server.hpp"
#include "support/json.hpp"
#include "tessel/error.hpp"
#include "wire/retrieval.hpp"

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

// The bodies the main program's client sends, shared with it.
using wire::CalibrateRequest;
using wire::CalibrationFeedback;
using wire::DirectiveRequest;
using wire::IngestPayload;
using wire::QueryRequest;

// The replies it reads, shared with it.
using wire::CalibrateResponse;
using wire::DeleteContentResponse;
using wire::DirectiveInfoDto;
using wire::HealthResponse;
using wire::IngestContentResponse;
using wire::IngestFileResponse;
using wire::QueryResponse;
using wire::SearchResultDto;
using wire::StatusResponse;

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

// A 200 reply with the record's JSON text.
template <class T>
support::http::Response json_reply(const T& record) {
  return support::http::Response::json(200, support::json::to_text(record));
}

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

// ---- the query lane ----------------------------------------------------------------------

// Runs a query's work: spread over every processor when no other query is
// under way, else on the calling thread alone. Queries that arrive
// together then each keep one processor busy instead of all of them
// splitting every processor between them, which costs each more in
// hand-overs than it gains; a query alone still gets the whole machine.
void run_query(const ServiceState& state, const std::function<void()>& work);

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
RouteResult handle_ingest_content(const ServiceState& state, IngestPayload body);
RouteResult handle_ingest_text(const ServiceState& state, const IngestTextRequest& body);
RouteResult handle_ingest_file(const ServiceState& state, const IngestFileRequest& body);
RouteResult handle_ingest_directory(const ServiceState& state, const IngestDirectoryRequest& body);
RouteResult handle_ingest_directive(const ServiceState& state, const DirectiveRequest& body);
RouteResult handle_list_directives(const ServiceState& state);
RouteResult handle_get_directive(const ServiceState& state, const std::string& id);
RouteResult handle_update_directive(const ServiceState& state, const std::string& id, const DirectiveRequest& body);
RouteResult handle_delete_directive(const ServiceState& state, const std::string& id);
RouteResult handle_get_content(const ServiceState& state, const std::string& id);
RouteResult handle_delete_content(const ServiceState& state, const std::string& id);
RouteResult handle_query(const ServiceState& state, const QueryRequest& body);
RouteResult handle_query_episodic(const ServiceState& state, const QueryRequest& body);
RouteResult handle_query_directives(const ServiceState& state, const QueryRequest& body);
RouteResult handle_calibrate(const ServiceState& state, const CalibrateRequest& body);

}  // namespace sidecar
