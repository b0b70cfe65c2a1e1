// The route table, the answers to requests outside it, the reading of JSON
// bodies with their plain-text rejections, and the error reply.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/routes.hpp"
#include "support/ascii.hpp"
#include "support/utf8.hpp"
#include "tessel/poison_lock.hpp"

namespace sidecar {

namespace http = support::http;
namespace json = support::json;

http::Response error_response(const ErrorReply& error) {
  const unsigned status = error.kind == ErrorReply::Kind::NotFound     ? 404
                          : error.kind == ErrorReply::Kind::BadRequest ? 400
                                                                       : 500;
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.string(error.message);
  w.end_object();
  return http::Response::json(status, std::move(body));
}

bool is_json_content_type(const std::string* content_type) {
  if (content_type == nullptr) return false;
  std::string_view v = *content_type;
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  const std::string lower = support::ascii::lower(support::ascii::trim(v));
  const auto slash = lower.find('/');
  if (slash == std::string::npos) return false;
  const std::string type = lower.substr(0, slash);
  const std::string subtype = lower.substr(slash + 1);
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

namespace {

// Errors about the data rather than the text: the body was JSON, but not of
// the record's form.
bool is_data_error(const std::string& message) {
  for (std::string_view lead : {"missing field", "duplicate field", "invalid type", "invalid value", "invalid length",
                                "unknown variant", "unknown field"}) {
    if (message.starts_with(lead)) return true;
  }
  return false;
}

}  // namespace

template <class T>
std::expected<T, http::Response> read_json_body(const http::Body& body) {
  if (!body) {
    const unsigned status = body.error().kind == http::BodyError::Kind::too_large ? 413 : 400;
    return std::unexpected(http::Response::text(status, "Failed to buffer the request body: " + body.error().message));
  }
  auto parsed = json::read_from_text<T>(*body);
  if (parsed) return std::move(*parsed);
  if (is_data_error(parsed.error().message())) {
    return std::unexpected(http::Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + parsed.error().display()));
  }
  return std::unexpected(
      http::Response::text(400, "Failed to parse the request body as JSON: " + parsed.error().display()));
}

namespace {

enum class BodyUse { none, json };

using Handler = std::function<RouteResult(const ServiceState&, const std::string& param, const http::Body& body)>;

struct Route {
  std::string_view method;
  std::string_view path;  // ":name" segments take any one non-empty segment
  BodyUse body;
  Handler handler;
};

template <class T, class F>
Handler with_body(F f) {
  return [f](const ServiceState& s, const std::string& param, const http::Body& body) -> RouteResult {
    auto record = read_json_body<T>(body);
    if (!record) return std::move(record.error());
    return f(s, param, std::move(*record));
  };
}

template <class F>
Handler no_body(F f) {
  return [f](const ServiceState& s, const std::string& param, const http::Body&) -> RouteResult { return f(s, param); };
}

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", "/health", BodyUse::none, no_body([](auto&, auto&) { return handle_health(); })},
      {"GET", "/status", BodyUse::none, no_body([](auto& s, auto&) { return handle_status(s); })},
      {"GET", "/stats", BodyUse::none, no_body([](auto& s, auto&) { return handle_stats(s); })},
      {"POST", "/query", BodyUse::json,
       with_body<QueryRequest>([](auto& s, auto&, QueryRequest r) { return handle_query(s, r); })},
      {"POST", "/query/episodic", BodyUse::json,
       with_body<QueryRequest>([](auto& s, auto&, QueryRequest r) { return handle_query_episodic(s, r); })},
      {"POST", "/query/directives", BodyUse::json,
       with_body<QueryRequest>([](auto& s, auto&, QueryRequest r) { return handle_query_directives(s, r); })},
      {"POST", "/ingest/file", BodyUse::json,
       with_body<IngestFileRequest>([](auto& s, auto&, IngestFileRequest r) { return handle_ingest_file(s, r); })},
      {"POST", "/ingest/directory", BodyUse::json,
       with_body<IngestDirectoryRequest>(
           [](auto& s, auto&, IngestDirectoryRequest r) { return handle_ingest_directory(s, r); })},
      {"POST", "/ingest/directive", BodyUse::json,
       with_body<DirectiveRequest>([](auto& s, auto&, DirectiveRequest r) { return handle_ingest_directive(s, r); })},
      {"POST", "/ingest/text", BodyUse::json,
       with_body<IngestTextRequest>([](auto& s, auto&, IngestTextRequest r) { return handle_ingest_text(s, r); })},
      {"POST", "/ingest/content", BodyUse::json, with_body<IngestPayload>([](auto& s, auto&, IngestPayload r) {
         return handle_ingest_content(s, std::move(r));
       })},
      {"GET", "/content/:tessel_doc_id", BodyUse::none,
       no_body([](auto& s, auto& id) { return handle_get_content(s, id); })},
      {"DELETE", "/content/:tessel_doc_id", BodyUse::none,
       no_body([](auto& s, auto& id) { return handle_delete_content(s, id); })},
      {"GET", "/directives", BodyUse::none, no_body([](auto& s, auto&) { return handle_list_directives(s); })},
      {"GET", "/directives/:id", BodyUse::none, no_body([](auto& s, auto& id) { return handle_get_directive(s, id); })},
      {"PUT", "/directives/:id", BodyUse::json, with_body<DirectiveRequest>([](auto& s, auto& id, DirectiveRequest r) {
         return handle_update_directive(s, id, r);
       })},
      {"DELETE", "/directives/:id", BodyUse::none,
       no_body([](auto& s, auto& id) { return handle_delete_directive(s, id); })},
      {"POST", "/calibrate", BodyUse::json,
       with_body<CalibrateRequest>([](auto& s, auto&, CalibrateRequest r) { return handle_calibrate(s, r); })},
      {"POST", "/adapter/reset", BodyUse::none, no_body([](auto& s, auto&) { return handle_reset_adapter(s); })},
      {"POST", "/clear/directives", BodyUse::none, no_body([](auto& s, auto&) { return handle_clear_directives(s); })},
      {"POST", "/clear/episodic", BodyUse::none, no_body([](auto& s, auto&) { return handle_clear_episodic(s); })},
      {"POST", "/clear/all", BodyUse::none, no_body([](auto& s, auto&) { return handle_clear_all(s); })},
      {"POST", "/save", BodyUse::none, no_body([](auto& s, auto&) { return handle_save(s); })},
      {"POST", "/stop", BodyUse::none, no_body([](auto& s, auto&) { return handle_stop(s); })},
  };
  return table;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct Match {
  std::string_view param_name;
  std::string_view raw_param;
};

std::optional<Match> match(std::string_view pattern, const std::vector<std::string_view>& path) {
  const auto want = segments(pattern);
  if (want.size() != path.size()) return std::nullopt;
  Match m;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with(':')) {
      if (path[i].empty()) return std::nullopt;
      m.param_name = want[i].substr(1);
      m.raw_param = path[i];
    } else if (want[i] != path[i]) {
      return std::nullopt;
    }
  }
  return m;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

http::Response to_response(RouteResult result) {
  if (result) return std::move(*result);
  return error_response(result.error());
}

}  // namespace

http::Router make_router(std::shared_ptr<const ServiceState> state) {
  return [state](const http::RequestHead& head) -> http::Plan {
    http::Plan plan;
    std::string_view path = head.target;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    const auto parts = segments(path);
    bool path_known = false;
    for (const Route& route : routes()) {
      auto m = match(route.path, parts);
      if (!m) continue;
      path_known = true;
      if (route.method != head.method) continue;
      std::string param;
      if (!m->param_name.empty()) {
        param = percent_decode(m->raw_param);
        if (!support::utf8::is_valid(param)) {
          plan.answer = http::Response::text(400, "Invalid URL: Invalid UTF-8 in `" + std::string(m->param_name) + "`");
          return plan;
        }
      }
      if (route.body == BodyUse::json && !is_json_content_type(head.header("content-type"))) {
        plan.answer = http::Response::text(415, "Expected request with `Content-Type: application/json`");
        return plan;
      }
      // Liveness and the status answer on the serving threads, never queued
      // behind queries on the work pool: /status reads counters and file
      // sizes under shared locks, which only a clear or a change of the rules
      // holds the other way.
      plan.blocking = route.path != "/health" && route.path != "/status";
      // Captures arrive all day while the user works and each is small: they
      // run on a lane of their own so they never wait behind a queue of
      // queries. Whole files and directories stay on the shared pool, where
      // a long one cannot hold the lane.
      plan.priority = route.path == "/ingest/content" || route.path == "/ingest/text";
      plan.handle = [state, &route, param = std::move(param), urgent = plan.priority](http::Body body) {
        // A capture also goes first at the sentence model.
        std::optional<tessel::UrgentScope> first;
        if (urgent) first.emplace();
        return to_response(route.handler(*state, param, body));
      };
      return plan;
    }
    plan.answer = http::Response::empty(path_known ? 405 : 404);
    return plan;
  };
}

template std::expected<QueryRequest, http::Response> read_json_body<QueryRequest>(const http::Body&);

}  // namespace sidecar
