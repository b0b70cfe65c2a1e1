// The retrieval service's request and reply bodies that the main program's
// client and the service both speak, each defined once: the client writes the
// requests and reads the replies, the service reads the one and writes the
// other through the same mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/json.hpp"
#include "wire/capture.hpp"

namespace wire {

// --- requests ----------------------------------------------------------------------------

// POST /ingest/content. The router posts its capture record to the same
// route; keys the body does not name (its timestamp) are skipped.
struct IngestPayload : CapturedText {
  std::optional<bool> append_mode;  // unset: not a conversation source by itself
  friend bool operator==(const IngestPayload&, const IngestPayload&) = default;
  // The shared keys in their order, then append_mode.
  static constexpr std::string_view json_name = "IngestPayload";
  static constexpr auto json_fields() {
    return std::tuple_cat(json_fields_with(0),
                          std::tuple{support::json::field("append_mode", &IngestPayload::append_mode)});
  }
};

// POST /query, /query/episodic and /query/directives. Unset members take
// the service's defaults.
struct QueryRequest {
  std::string query;
  std::optional<std::uint64_t> top_k;
  std::optional<float> min_score;
  std::optional<float> max_score;
  std::optional<std::string> source_filter;
  static constexpr std::string_view json_name = "QueryRequest";
  static constexpr auto json_fields() {
    using support::json::field;
    using R = QueryRequest;
    return std::tuple{field("query", &R::query), field("top_k", &R::top_k), field("min_score", &R::min_score),
                      field("max_score", &R::max_score), field("source_filter", &R::source_filter)};
  }
};

// POST /ingest/directive and PUT /directives/{id}.
struct DirectiveRequest {
  std::string id;
  std::string title;
  std::string content;
  static constexpr std::string_view json_name = "IngestDirectiveRequest";
  static constexpr auto json_fields() {
    using support::json::field;
    using R = DirectiveRequest;
    return std::tuple{field("id", &R::id), field("title", &R::title), field("content", &R::content)};
  }
};

// One judgement of POST /calibrate.
struct CalibrationFeedback {
  std::string query;
  std::string selected_text;
  bool is_positive = false;
  std::optional<float> relevance;
  std::optional<std::uint64_t> index;
  static constexpr std::string_view json_name = "CalibrateRequestFeedbackItem";
  static constexpr auto json_fields() {
    using support::json::field;
    using R = CalibrationFeedback;
    return std::tuple{field("query", &R::query), field("selected_text", &R::selected_text),
                      field("is_positive", &R::is_positive), field("relevance", &R::relevance),
                      field("index", &R::index)};
  }
};

// POST /calibrate. Unset members take the service's defaults; they are left
// out of the body, never sent as 0.
struct CalibrateRequest {
  std::vector<CalibrationFeedback> feedback;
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

// --- replies -------------------------------------------------------------------------------

// GET /health.
struct HealthResponse {
  std::string status;
  static constexpr std::string_view json_name = "HealthResponse";
  static constexpr auto json_fields() { return std::tuple{support::json::field("status", &HealthResponse::status)}; }
};

// GET /status.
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
    using R = StatusResponse;
    return std::tuple{field("status", &R::status), field("uptime_seconds", &R::uptime_seconds),
                      field("episodic_chunks", &R::episodic_chunks), field("directive_chunks", &R::directive_chunks),
                      field("model", &R::model)};
  }
};

// One result of a query; a result without a title or application has them
// as null.
struct SearchResultDto {
  std::string text;
  float score = 0;
  std::string source_type;
  std::string source;
  std::optional<std::string> title;
  std::optional<std::string> app_name;
  std::uint64_t index = 0;
  static constexpr std::string_view json_name = "SearchResultDto";
  static constexpr auto json_fields() {
    using support::json::field;
    using R = SearchResultDto;
    constexpr unsigned always = support::json::flags::write_always;
    return std::tuple{
        field("text", &R::text),     field("score", &R::score),         field("source_type", &R::source_type),
        field("source", &R::source), field("title", &R::title, always), field("app_name", &R::app_name, always),
        field("index", &R::index)};
  }
};

// The three query routes.
struct QueryResponse {
  std::vector<SearchResultDto> results;
  std::uint64_t count = 0;
  double latency_ms = 0;
  static constexpr std::string_view json_name = "QueryResponse";
  static constexpr auto json_fields() {
    using support::json::field;
    using R = QueryResponse;
    return std::tuple{field("results", &R::results, support::json::flags::required), field("count", &R::count),
                      field("latency_ms", &R::latency_ms)};
  }
};

// POST /ingest/content.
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
    using R = IngestContentResponse;
    return std::tuple{field("status", &R::status),
                      field("tessel_doc_id", &R::tessel_doc_id),
                      field("chunk_count", &R::chunk_count),
                      field("vectors_created", &R::vectors_created),
                      field("vectors_deleted", &R::vectors_deleted),
                      field("message", &R::message),
                      field("latency_ms", &R::latency_ms)};
  }
};

// The text, file, directory and directive ingestion routes.
struct IngestFileResponse {
  std::string doc_id;
  std::uint64_t chunk_count = 0;
  static constexpr std::string_view json_name = "IngestFileResponse";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("doc_id", &IngestFileResponse::doc_id),
                      field("chunk_count", &IngestFileResponse::chunk_count)};
  }
};

// One entry of GET /directives.
struct DirectiveInfoDto {
  std::string id;
  std::string title;
  std::uint64_t chunk_count = 0;
  static constexpr std::string_view json_name = "DirectiveInfoDto";
  static constexpr auto json_fields() {
    using support::json::field;
    using R = DirectiveInfoDto;
    return std::tuple{field("id", &R::id), field("title", &R::title), field("chunk_count", &R::chunk_count)};
  }
};

// DELETE /content/{id}.
struct DeleteContentResponse {
  bool success = false;
  std::uint64_t vectors_removed = 0;
  std::uint64_t chunks_removed = 0;
  static constexpr std::string_view json_name = "DeleteContentResponse";
  static constexpr auto json_fields() {
    using support::json::field;
    using R = DeleteContentResponse;
    return std::tuple{field("success", &R::success), field("vectors_removed", &R::vectors_removed),
                      field("chunks_removed", &R::chunks_removed)};
  }
};

// POST /calibrate.
struct CalibrateResponse {
  std::uint64_t items_processed = 0;
  std::uint64_t iterations = 0;
  float final_loss = 0;
  float loss_improvement = 0;
  double latency_ms = 0;
  static constexpr std::string_view json_name = "CalibrateResponse";
  static constexpr auto json_fields() {
    using support::json::field;
    using R = CalibrateResponse;
    return std::tuple{field("items_processed", &R::items_processed), field("iterations", &R::iterations),
                      field("final_loss", &R::final_loss), field("loss_improvement", &R::loss_improvement),
                      field("latency_ms", &R::latency_ms)};
  }
};

}  // namespace wire
