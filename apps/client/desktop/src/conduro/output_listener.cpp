#include "kestrin/conduro/output_listener.hpp"

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>

#include "kestrin/runtime/log.hpp"
#include "store/db/apps_repo.hpp"
#include "store/db/pending_content_repo.hpp"
#include "support/ascii.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace {

// The prefix of the router's own log lines.
constexpr std::string_view kRouterPrefix = "[router] ";

namespace log = support::log;

struct StatusPayload {
  std::string status;
  std::optional<std::string> app_name;
  std::optional<std::uint64_t> content_chars;
  static constexpr std::string_view json_name = "IngestionStatus";
  static constexpr auto json_fields() {
    using support::json::field;
    namespace flags = support::json::flags;
    return std::tuple{field("status", &StatusPayload::status),
                      field("app_name", &StatusPayload::app_name, flags::write_always),
                      field("content_chars", &StatusPayload::content_chars, flags::write_always)};
  }
};

std::string_view cut_before(std::string_view s, std::string_view marker) {
  const auto at = s.find(marker);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

std::optional<std::uint64_t> parse_count(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

void queue_failed(std::string_view url, std::string_view error) {
  log::writef(kestrin::channel::ingestion, "❌ QUEUE FAILED: {} | error: {}", url, error);
}

// Emits "idle" after the delay unless another status came meanwhile.
void idle_later(const ListenerContext& context, std::uint64_t after_generation) {
  Runtime* rt = context.app.runtime();
  if (rt == nullptr) return;
  rt->spawn([](ListenerContext listener, std::uint64_t seen) -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, listener.idle_after_extracted);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (listener.status_generation->load() != seen) co_return;
    emit_ingestion_status(listener.app, *listener.status_generation, "idle", std::nullopt, std::nullopt);
  }(context, after_generation));
}

void handle_status_line(const ListenerContext& context, std::string_view line) {
  auto& generation = *context.status_generation;
  constexpr std::string_view kExtracted = "📥 Extracted:";
  constexpr std::string_view kFocus = "Focus changed to:";
  if (const auto at = line.find(kExtracted); at != std::string_view::npos) {
    std::string_view rest = line.substr(at + kExtracted.size());
    rest = cut_before(rest, kExtracted);
    const std::string app_name(support::ascii::trim(cut_before(rest, " - ")));
    const auto paren = line.rfind('(');
    std::string_view tail = paren == std::string_view::npos ? line : line.substr(paren + 1);
    tail = cut_before(tail, " ");
    emit_ingestion_status(context.app, generation, "extracted", app_name, parse_count(tail));
    idle_later(context, generation.load());
    return;
  }
  if (const auto at = line.find(kFocus); at != std::string_view::npos) {
    emit_ingestion_status(context.app, generation, "focus_changed",
                          std::string(support::ascii::trim(cut_before(line.substr(at + kFocus.size()), " ("))),
                          std::nullopt);
    return;
  }
  if (line.find("content changed, triggering extraction") != std::string_view::npos) {
    emit_ingestion_status(context.app, generation, "extracting", std::string("Content changed"), std::nullopt);
    return;
  }
  const bool triggering =
      line.find("Triggering") != std::string_view::npos && line.find("extraction") != std::string_view::npos;
  if (triggering || line.find("🔍 Attempting OCR extraction") != std::string_view::npos) {
    std::optional<std::string> app_name;
    if (const auto at = line.find("for "); at != std::string_view::npos)
      app_name = support::ascii::trim(cut_before(line.substr(at + 4), " ("));
    emit_ingestion_status(context.app, generation, "extracting", app_name, std::nullopt);
  }
}

}  // namespace

std::string_view capture_source_type(std::string_view source) {
  const std::string s = support::ascii::lower(source);
  if (s == "chrome" || s == "safari" || s == "firefox" || s == "edge") return "url";
  if (s == "slack" || s == "teams" || s == "discord") return "conversation";
  if (s == "clipboard") return "clipboard";
  return "file";
}

void emit_ingestion_status(const AppHandle& app, std::atomic<std::uint64_t>& generation, std::string_view status,
                           const std::optional<std::string>& app_name, std::optional<std::uint64_t> content_chars) {
  generation.fetch_add(1);
  app.emit("ingestion-status", support::json::to_text(StatusPayload{std::string(status), app_name, content_chars}));
}

void queue_capture(const store::DatabasePool& pool, const CapturePayload& capture) {
  // The block list first; when it cannot be read the capture is held back,
  // never queued unchecked.
  if (capture.bundle_id) {
    auto conn = pool.get_connection();
    if (!conn) return queue_failed(capture.url, "block list unreadable: " + conn.error().display());
    auto app = store::get_application_by_bundle_id(conn->db(), *capture.bundle_id);
    if (!app) return queue_failed(capture.url, "block list unreadable: " + app.error().display());
    if (*app && (*app)->status == store::AppStatus::Blacklisted) {
      log::writef(kestrin::channel::ingestion, "🚫 BLOCKED: content from blacklisted app '{}', dropping",
                  *capture.bundle_id);
      return;
    }
  }

  const auto opt = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  const store::CapturedContent captured{
      .source = capture.source,
      .source_type =
          store::parse_content_source_type(capture_source_type(capture.source)).value_or(store::SourceType::File),
      .url = capture.url,
      .content = capture.content,
      .title = opt(capture.title),
      .author = opt(capture.author),
      .channel = opt(capture.channel),
      .app_name = opt(capture.app_name),
      .bundle_id = opt(capture.bundle_id),
  };
  auto conn = pool.get_connection();
  if (!conn) return queue_failed(capture.url, conn.error().display());
  auto queued = store::queue_captured_content(conn->db(), captured);
  if (!queued) return queue_failed(capture.url, queued.error().display());
  const std::string label = capture.title.value_or(capture.url);
  if (*queued == store::CaptureQueued::Refreshed)
    log::writef(kestrin::channel::ingestion, "♻️  DEDUP: {} | source: {} (content unchanged)", label,
                capture.source);
  else
    log::writef(kestrin::channel::ingestion, "📥 QUEUED: {} | source: {} | size: {} bytes", label, capture.source,
                capture.content.size());
}

void handle_conduro_line(const ListenerContext& context, std::string_view raw) {
  const std::string line = support::utf8::is_valid(raw) ? std::string(raw) : support::utf8::lossy(raw);
  if (line.size() >= wire::kCapturePrefix.size() &&
      line.compare(0, wire::kCapturePrefix.size(), wire::kCapturePrefix) == 0) {
    auto capture =
        support::json::read_from_text<CapturePayload>(std::string_view(line).substr(wire::kCapturePrefix.size()));
    // The captured text stays out of the log: the prefix, the application and the size.
    if (!capture) {
      log::writef(kestrin::channel::router, "{} ({} bytes)", wire::kCapturePrefix,
                  line.size() - wire::kCapturePrefix.size());
      log::writef(kestrin::channel::conduro, "Failed to parse content payload: {}", capture.error().display());
      return;
    }
    log::writef(kestrin::channel::router, "{} {} | {} bytes", wire::kCapturePrefix,
                capture->app_name.value_or(capture->source), capture->content.size());
    if (context.pool) queue_capture(*context.pool, *capture);
    return;
  }
  // The router begins its own lines with the prefix this log adds.
  std::string_view shown = line;
  if (shown.starts_with(kRouterPrefix)) shown.remove_prefix(kRouterPrefix.size());
  log::write(kestrin::channel::router, shown);
  handle_status_line(context, line);
}

}  // namespace kestrin
