#include "kestrin/stream/attempt.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <memory>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/log.hpp"
#include "kestrin/stream/http.hpp"
#include "kestrin/stream/line_reader.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace {

namespace log = support::log;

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
  // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's decoder macro advances its index in its own condition.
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

namespace {

// One attempt: its transfer, driven on the calling thread through a multi
// handle of its own so that a cancel is seen between two polls, and what it
// has read so far.
class Attempt {
 public:
  Attempt(const AppHandle& app, const StreamClient& client, const QuorvelRequest& request, const CancelToken& cancel,
          std::stop_token closing)
      : app_(app), client_(client), request_(request), cancel_(cancel), closing_(std::move(closing)) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt() {
    if (handle_ != nullptr) curl_multi_remove_handle(multi_.get(), handle_);
  }

  std::expected<AttemptOutcome, StreamError> run() {
    log::writef(channel::streamer, "Connecting to Quorvel server...");
    if (auto refused = start(); refused) return fail(std::move(*refused));
    while (!stop_) {
      auto turn = step();
      if (!turn) return fail(std::move(turn.error()));
      if (*turn == Turn::Ended) break;
      curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(client_.timeouts.cancel_poll.count()), nullptr);
    }
    read_last_line();
    return conclude();
  }

 private:
  enum class Phase { Waiting, Streaming, ErrorBody };
  enum class Turn { Going, Ended };

  [[nodiscard]] bool cancelled_now() const { return cancel_.cancelled() || closing_.stop_requested(); }

  // A failure before or instead of an answer: logged, told to the page as
  // the stream's own Error event, and returned.
  std::expected<AttemptOutcome, StreamError> fail(StreamError error) {
    const std::string text = error.display();
    log::writef(channel::streamer, "Connection error: {}", text);
    (void)emit_quorvel_stream_event(app_, QuorvelStreamEvent::own_error(text, "stream"));
    return std::unexpected(std::move(error));
  }

  // The POST to "{base}/stream" set up and handed to the multi handle; the
  // failure when it cannot be.
  std::optional<StreamError> start() {
    const std::string address = client_.base + "/stream";
    log::writef(channel::streamer, "POST {}", address);
    log::writef(channel::streamer, "MCP field before serialization: {}", debug_opt(request_.mcp));
    if (auto ok = check_service_base(client_.base); !ok) return StreamError::service(ok.error().display());

    const std::string body = write_quorvel_request(request_);
    // The body carries the prompt, captured passages and inline file data:
    // only its size and the attachment ids go to the log.
    std::string ids;
    if (request_.attachments)
      for (const auto& a : *request_.attachments) ids += (ids.empty() ? "" : ", ") + a.id;
    log::writef(channel::streamer, "Outgoing payload: {} bytes, attachments: [{}]", body.size(), ids);

    auto http = HttpRequest::create(address);
    multi_.reset(curl_multi_init());
    if (!http || !multi_) return StreamError::service("Failed to build HTTP client");
    http_.emplace(std::move(*http));
    http_->method("POST").body(body).header("Content-Type", "application/json");
    if (client_.bearer) {
      if (client_.bearer->find_first_of("\r\n") != std::string::npos)
        return StreamError::service("invalid bearer token");
      http_->header("Authorization", "Bearer " + *client_.bearer);
      log::writef(channel::streamer, "Authorization header added");
    }
    http_->on_body(&on_body, &transfer_).on_header(&on_header, &transfer_).connect_timeout(client_.timeouts.connect);
    auto prepared = http_->prepare();
    if (!prepared) return StreamError::service(prepared.error().display());
    handle_ = *prepared;
    curl_multi_add_handle(multi_.get(), handle_);
    return std::nullopt;
  }

  // One turn of the transfer: the data that came in, the status once known,
  // the lines read, and whether the reply ended, was cancelled or stalled.
  std::expected<Turn, StreamError> step() {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi_.get(), &running);
    if (mc != CURLM_OK) return std::unexpected(StreamError::service(curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (phase_ == Phase::Waiting && (transfer_.headers_done || (finished_ && result_ == CURLE_OK))) read_status();
    if (phase_ == Phase::Waiting && finished_) return std::unexpected(StreamError::service(http_->error_text(result_)));
    if (phase_ == Phase::Streaming) drain_lines();
    if (stop_) return Turn::Ended;
    if (finished_) {
      if (phase_ == Phase::ErrorBody) {
        const std::string text =
            result_ == CURLE_OK ? support::utf8::lossy(transfer_.reader.take_rest()) : "Unknown error";
        log::writef(channel::streamer, "HTTP error: {} - {}", status_text(status_), text);
        return std::unexpected(StreamError::service(fmt::format("HTTP {}: {}", status_text(status_), text)));
      }
      if (result_ != CURLE_OK) {
        read_failure_ = transfer_.reader.overflowed()
                            ? fmt::format("a line of the reply is longer than {} bytes", transfer_.reader.max_line())
                            : http_->error_text(result_);
        log::writef(channel::streamer, "Stream read error: {}", *read_failure_);
      }
      return Turn::Ended;
    }
    if (cancelled_now()) {
      log::writef(channel::streamer, "Stream cancelled");
      cancelled_ = true;
      return Turn::Ended;
    }
    if (Clock::now() - transfer_.last_activity > client_.timeouts.idle) {
      const auto cause = fmt::format("no data from the service for {} ms", client_.timeouts.idle.count());
      if (phase_ != Phase::Streaming) return std::unexpected(StreamError::service(cause));
      read_failure_ = cause;
      log::writef(channel::streamer, "Stream read error: {}", cause);
      return Turn::Ended;
    }
    return Turn::Going;
  }

  // The status line, once it has come: a success streams, anything else is
  // read whole as the error's text.
  void read_status() {
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status_);
    if (status_ == 0) return;
    log::writef(channel::streamer, "Response status: {} (after {})", status_text(status_),
                duration_text(Clock::now() - started_));
    if (status_ >= 200 && status_ <= 299) {
      log::writef(channel::streamer, "Starting to receive stream...");
      log::writef(channel::streamer, "Connected, receiving events...");
      phase_ = Phase::Streaming;
    } else {
      phase_ = Phase::ErrorBody;
    }
  }

  // One line of the reply: an event relayed to the page, or a ref_invalid
  // error that ends the attempt with the ids to upload again.
  void handle_line(std::string_view raw) {
    const std::string line = support::utf8::lossy(raw);
    auto parsed = parse_quorvel_stream_event(line);
    if (!parsed) {
      log::writef(channel::streamer, "Parse error for line '{}': {}", line_preview(line), parsed.error().display());
      return;
    }
    if (!*parsed) return;
    const QuorvelStreamEvent& event = **parsed;
    ++event_count_;
    if (const auto* refs = event.uploaded_refs()) outcome_.uploaded_refs = *refs;
    if (event.kind == StreamEventKind::Error &&
        (event.error_context() == "ref_invalid" || event.error_context().starts_with("ref_invalid:"))) {
      auto found = collect_invalid_ids(event, request_);
      if (!found.empty()) outcome_.invalid_ids = std::move(found);
      if (!event.error_recoverable()) emit_quorvel_stream_event(app_, event);
      stop_ = true;
      return;
    }
    emit_quorvel_stream_event(app_, event);
  }

  void drain_lines() {
    while (!stop_) {
      if (cancelled_now()) {
        log::writef(channel::streamer, "Stream cancelled by user");
        cancelled_ = stop_ = true;
        return;
      }
      auto line = transfer_.reader.next_line();
      if (!line) return;
      handle_line(*line);
    }
  }

  // The end of the body: a last line without a line feed still counts.
  void read_last_line() {
    if (!finished_ || stop_ || read_failure_ || phase_ != Phase::Streaming) return;
    log::writef(channel::streamer, "Stream ended at {}, remaining buffer: {} bytes",
                duration_text(Clock::now() - started_), transfer_.reader.buffered());
    const std::string rest = support::utf8::lossy(transfer_.reader.take_rest());
    auto parsed = parse_quorvel_stream_event(rest);
    if (parsed && *parsed) {
      std::size_t cut = std::min<std::size_t>(rest.size(), 100);
      while (cut > 0 && cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      log::writef(channel::streamer, "Processing remaining buffer: '{}'", rest.substr(0, cut));
      if (!cancelled_now()) handle_line(rest);
    }
  }

  std::expected<AttemptOutcome, StreamError> conclude() {
    log::writef(channel::streamer, "Stream ended after {} events", event_count_);
    if (read_failure_) {
      // A reply cut off part-way is a failure, not a finished answer.
      StreamError error = StreamError::service(*read_failure_);
      const std::string text = error.display();
      log::writef(channel::streamer, "Stream error: {}", text);
      (void)emit_quorvel_stream_event(app_, QuorvelStreamEvent::own_error(text, "stream"));
      return std::unexpected(std::move(error));
    }
    if (event_count_ == 0 && !outcome_.invalid_ids && !cancelled_) {
      log::writef(channel::streamer,
                  "WARNING: Stream completed with zero events — backend likely encountered an error");
      (void)emit_quorvel_stream_event(
          app_, QuorvelStreamEvent::own_error("No response received from the server. Please try again.", "stream"));
    }
    return std::move(outcome_);
  }

  const AppHandle& app_;
  const StreamClient& client_;
  const QuorvelRequest& request_;
  const CancelToken& cancel_;
  const std::stop_token closing_;
  const Clock::time_point started_ = Clock::now();
  // The request outlives the multi handle, which lets go of it first.
  std::optional<HttpRequest> http_;
  Multi multi_;
  CURL* handle_ = nullptr;
  Transfer transfer_;
  Phase phase_ = Phase::Waiting;
  long status_ = 0;
  std::uint32_t event_count_ = 0;
  AttemptOutcome outcome_;
  bool cancelled_ = false;
  bool stop_ = false;
  std::optional<std::string> read_failure_;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

std::expected<AttemptOutcome, StreamError> run_stream_attempt(const AppHandle& app, const StreamClient& client,
                                                              const QuorvelRequest& request, const CancelToken& cancel,
                                                              std::stop_token closing) {
  return Attempt(app, client, request, cancel, std::move(closing)).run();
}

}  // namespace kestrin
