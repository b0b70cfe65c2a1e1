#include "kestrin/stream/attempt.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <memory>

#include "kestrin/runtime/app.hpp"
#include "kestrin/stream/http.hpp"
#include "kestrin/stream/line_reader.hpp"
#include "stream_log.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace {

using stream_detail::log_err;
using stream_detail::log_out;

using Clock = std::chrono::steady_clock;

struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

std::string duration_text(Clock::duration d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  if (ms >= 1000.0) return fmt::format("{:.1f}s", ms / 1000.0);
  return fmt::format("{:.1f}ms", ms);
}

template <class T>
std::string debug_opt(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, bool>) return fmt::format("Some({})", *v ? "true" : "false");
  else return fmt::format("Some({})", *v);
}

struct Transfer {
  LineReader reader;
  Clock::time_point last_activity = Clock::now();
  bool headers_done = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // A line longer than the reader takes ends the transfer (a write error).
  if (!t->reader.feed(std::string_view(data, size * count))) return 0;
  t->last_activity = Clock::now();
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  t->last_activity = Clock::now();
  // The blank line that ends a final (not 1xx) header block.
  if (line == "\r\n" || line == "\n") t->headers_done = true;
  return size * count;
}

bool is_white_space_at(std::string_view s, std::size_t& i) {
  std::int32_t pos = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), pos, static_cast<std::int32_t>(s.size()), c);
  const bool space = c >= 0 && u_isUWhiteSpace(c);
  if (!space) return false;
  i = static_cast<std::size_t>(pos);
  return true;
}

}  // namespace

StreamClient make_stream_client(std::string_view quorvel_url, std::optional<std::string> auth_token,
                                StreamTimeouts timeouts) {
  std::string base(quorvel_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return StreamClient{std::move(base), std::move(auth_token), timeouts};
}

std::vector<std::string> collect_invalid_ids(const QuorvelStreamEvent& error, const QuorvelRequest& request) {
  const std::string& context = error.error_context();
  constexpr std::string_view prefix = "ref_invalid:";
  if (context.starts_with(prefix) && context.size() > prefix.size()) return {context.substr(prefix.size())};
  const std::string& message = error.error_message();
  constexpr std::string_view marker = "attachment_id=";
  if (auto at = message.find(marker); at != std::string::npos) {
    const std::size_t begin = at + marker.size();
    std::size_t end = begin;
    while (end < message.size()) {
      std::size_t probe = end;
      if (message[end] == ')' || message[end] == ',' || is_white_space_at(message, probe)) break;
      ++end;
    }
    if (end > begin) return {message.substr(begin, end - begin)};
  }
  std::vector<std::string> ids;
  if (request.attachments)
    for (const auto& a : *request.attachments)
      if (a.providerRef && !a.needsUpload) ids.push_back(a.id);
  return ids;
}

std::expected<AttemptOutcome, std::string> run_stream_attempt(const AppHandle& app, const StreamClient& client,
                                                              const QuorvelRequest& request, const CancelToken& cancel,
                                                              std::stop_token closing) {
  auto cancelled_now = [&] { return cancel.cancelled() || closing.stop_requested(); };
  auto fail = [&](std::string cause) -> std::expected<AttemptOutcome, std::string> {
    const std::string text = AppError::stream(std::move(cause)).display();
    log_out("[streamer] Connection error: {}", text);
    (void)emit_quorvel_stream_event(app, QuorvelStreamEvent::own_error(text, "stream"));
    return std::unexpected(text);
  };

  log_out("[streamer] Connecting to Quorvel server...");
  const std::string address = client.base + "/stream";
  const auto started = Clock::now();
  log_out("[streamer] POST {}", address);
  log_out("[streamer] MCP field before serialization: {}", debug_opt(request.mcp));
  if (auto ok = check_service_base(client.base); !ok) return fail(ok.error());

  const std::string body = write_quorvel_request(request);
  // The body carries the prompt, captured passages and inline file data:
  // only its size and the attachment ids go to the log.
  std::string ids;
  if (request.attachments)
    for (const auto& a : *request.attachments) ids += (ids.empty() ? "" : ", ") + a.id;
  log_out("[streamer] Outgoing payload: {} bytes, attachments: [{}]", body.size(), ids);

  auto http = HttpRequest::create(address);
  Multi multi(curl_multi_init());
  if (!http || !multi) return fail("Failed to build HTTP client");
  http->method("POST").body(body).header("Content-Type", "application/json");
  if (client.bearer) {
    if (client.bearer->find_first_of("\r\n") != std::string::npos) return fail("invalid bearer token");
    http->header("Authorization", "Bearer " + *client.bearer);
    log_out("[streamer] Authorization header added");
  }
  Transfer transfer;
  http->on_body(&on_body, &transfer).on_header(&on_header, &transfer).connect_timeout(client.timeouts.connect);
  auto prepared = http->prepare();
  if (!prepared) return fail(prepared.error().display());
  CURL* h = *prepared;
  curl_multi_add_handle(multi.get(), h);
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};

  auto curl_error = [&](CURLcode code) { return http->error_text(code); };

  enum class Phase { Waiting, Streaming, ErrorBody };
  Phase phase = Phase::Waiting;
  long status = 0;
  std::uint32_t event_count = 0;
  AttemptOutcome outcome;
  bool cancelled = false;
  bool stop = false;
  std::optional<std::string> read_failure;
  bool finished = false;
  CURLcode result = CURLE_OK;

  auto handle_line = [&](std::string_view raw) {
    const std::string line = support::utf8::lossy(raw);
    auto parsed = parse_quorvel_stream_event(line);
    if (!parsed) {
      log_out("[streamer] Parse error for line '{}': {}", line_preview(line), parsed.error().display());
      return;
    }
    if (!*parsed) return;
    const QuorvelStreamEvent& event = **parsed;
    ++event_count;
    if (const auto* refs = event.uploaded_refs()) outcome.uploaded_refs = *refs;
    if (event.kind == StreamEventKind::Error &&
        (event.error_context() == "ref_invalid" || event.error_context().starts_with("ref_invalid:"))) {
      auto found = collect_invalid_ids(event, request);
      if (!found.empty()) outcome.invalid_ids = std::move(found);
      if (!event.error_recoverable())
        if (auto e = emit_quorvel_stream_event(app, event); !e)
          log_err("[streamer] Failed to emit event: {}", e.error());
      stop = true;
      return;
    }
    if (auto e = emit_quorvel_stream_event(app, event); !e) log_err("[streamer] Failed to emit event: {}", e.error());
  };

  auto drain_lines = [&] {
    while (!stop) {
      if (cancelled_now()) {
        log_out("[streamer] Stream cancelled by user");
        cancelled = stop = true;
        return;
      }
      auto line = transfer.reader.next_line();
      if (!line) return;
      handle_line(*line);
    }
  };

  while (!stop) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (phase == Phase::Waiting && (transfer.headers_done || (finished && result == CURLE_OK))) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (status != 0) {
        log_out("[streamer] Response status: {} (after {})", status_text(status),
                duration_text(Clock::now() - started));
        if (status >= 200 && status <= 299) {
          log_out("[streamer] Starting to receive stream...");
          log_out("[streamer] Connected, receiving events...");
          phase = Phase::Streaming;
        } else {
          phase = Phase::ErrorBody;
        }
      }
    }
    if (phase == Phase::Waiting && finished) return fail(curl_error(result));
    if (phase == Phase::Streaming) drain_lines();
    if (stop) break;
    if (finished) {
      if (phase == Phase::ErrorBody) {
        const std::string text =
            result == CURLE_OK ? support::utf8::lossy(transfer.reader.take_rest()) : "Unknown error";
        log_out("[streamer] HTTP error: {} - {}", status_text(status), text);
        return fail(fmt::format("HTTP {}: {}", status_text(status), text));
      }
      if (result != CURLE_OK) {
        read_failure = transfer.reader.overflowed()
                           ? fmt::format("a line of the reply is longer than {} bytes", transfer.reader.max_line())
                           : curl_error(result);
        log_out("[streamer] Stream read error: {}", *read_failure);
      }
      break;
    }
    if (cancelled_now()) {
      log_out("[streamer] Stream cancelled");
      cancelled = true;
      break;
    }
    if (Clock::now() - transfer.last_activity > client.timeouts.idle) {
      const auto cause = fmt::format("no data from the service for {} ms", client.timeouts.idle.count());
      if (phase != Phase::Streaming) return fail(cause);
      read_failure = cause;
      log_out("[streamer] Stream read error: {}", cause);
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(client.timeouts.cancel_poll.count()), nullptr);
  }

  // The end of the body: a last line without a line feed still counts.
  if (finished && !stop && !read_failure && phase == Phase::Streaming) {
    log_out("[streamer] Stream ended at {}, remaining buffer: {} bytes", duration_text(Clock::now() - started),
            transfer.reader.buffered());
    const std::string rest = support::utf8::lossy(transfer.reader.take_rest());
    auto parsed = parse_quorvel_stream_event(rest);
    if (parsed && *parsed) {
      std::size_t cut = std::min<std::size_t>(rest.size(), 100);
      while (cut > 0 && cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      log_out("[streamer] Processing remaining buffer: '{}'", rest.substr(0, cut));
      if (!cancelled_now()) handle_line(rest);
    }
  }

  log_out("[streamer] Stream ended after {} events", event_count);
  if (read_failure) {
    // A reply cut off part-way is a failure, not a finished answer.
    const std::string text = AppError::stream(*read_failure).display();
    log_out("[streamer] Stream error: {}", text);
    (void)emit_quorvel_stream_event(app, QuorvelStreamEvent::own_error(text, "stream"));
    return std::unexpected(text);
  }
  if (event_count == 0 && !outcome.invalid_ids && !cancelled) {
    log_out("[streamer] WARNING: Stream completed with zero events — backend likely encountered an error");
    (void)emit_quorvel_stream_event(
        app, QuorvelStreamEvent::own_error("No response received from the server. Please try again.", "stream"));
  }
  return outcome;
}

}  // namespace kestrin
