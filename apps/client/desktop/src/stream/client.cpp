#include "kestrin/stream/client.hpp"

#include "kestrin/runtime/log.hpp"
#include "kestrin/stream/attachments.hpp"
#include "support/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace kestrin {

namespace {

namespace log = support::log;

template <class T>
std::string debug_opt(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, bool>) return fmt::format("Some({})", *v ? "true" : "false");
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return fmt::format("Some({})", *v);
  else if constexpr (std::is_same_v<T, std::string>) return fmt::format("Some(\"{}\")", *v);
  else return fmt::format("Some({})", *v);
}

// Puts a fresh token into the slot and answers it. The lock is only taken
// for the moment of the exchange, never across the network. While the
// application closes, a lock whose holder will never run again is not
// waited for.
CancelToken arm(StreamState& state, const std::stop_token& stop) {
  CancelToken token;
  while (!stop.stop_requested()) {
    if (auto guard = state.cancel.try_lock()) {
      **guard = token;
      return token;
    }
    std::this_thread::yield();
  }
  return token;
}

void disarm(StreamState& state, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    if (auto guard = state.cancel.try_lock()) {
      (**guard).reset();
      return;
    }
    std::this_thread::yield();
  }
}

}  // namespace

std::expected<void, StreamError> run_stream_request(const AppHandle& app, StreamState& state,
                                                    const store::DatabasePool& pool, StreamInputs in,
                                                    StreamTimeouts timeouts, std::stop_token stop) {
  const QuorvelRequest& request = in.request;
  log::writef(channel::streamer, "Starting stream to: {}/stream", in.quorvel_url);
  log::writef(channel::streamer, "Request prompt: {} chars", request.prompt.size());
  std::optional<std::vector<std::string>> request_attachment_ids;
  if (request.attachments) {
    request_attachment_ids.emplace();
    for (const auto& a : *request.attachments) request_attachment_ids->push_back(a.id);
  }
  log::writef(channel::streamer, "Request attachments from invoke: {}", debug_opt(request_attachment_ids));
  log::writef(channel::streamer, "Request isNewChat: {}", debug_opt(request.isNewChat));
  log::writef(channel::streamer, "Request MCP: {}", debug_opt(request.mcp));
  log::writef(channel::streamer, "Attachment IDs param: {}", debug_opt(in.attachment_ids));
  log::writef(channel::streamer, "Provider param: {}", debug_opt(in.provider));
  log::writef(channel::streamer, "Auth token present: {}", in.auth_token.has_value());
  std::optional<std::vector<std::string>> pre_keys;
  if (in.pre_uploaded_refs) {
    pre_keys.emplace();
    for (const auto& [k, v] : *in.pre_uploaded_refs) pre_keys->push_back(k);
  }
  log::writef(channel::streamer, "Pre-uploaded refs: {}", debug_opt(pre_keys));
  if (in.attachment_ids) log::writef(channel::streamer, "Attachment IDs: {}", *in.attachment_ids);
  if (in.provider) log::writef(channel::streamer, "Provider: {}", *in.provider);

  CancelToken token = arm(state, stop);
  // Watched by an upload of the program's own while the attachments are
  // prepared, so that a stalled upload ends with a cancel or the closing.
  const UploadStop cancelled_now = [&] { return token.cancelled() || stop.stop_requested(); };
  const std::string provider_name = in.provider.value_or("gemini");

  auto lookup = lookup_cached_provider_refs(pool, request.context.history, provider_name);
  if (!lookup) return std::unexpected(lookup.error());
  if (!lookup->uncached_ids.empty())
    log::writef(channel::streamer, "History attachments needing upload: {}", lookup->uncached_ids);

  auto ids_to_process = [&](const std::vector<std::string>& uncached) {
    std::vector<std::string> ids = in.attachment_ids.value_or(std::vector<std::string>{});
    for (const auto& id : uncached)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    return ids;
  };
  auto attachments_folder = [&]() -> std::expected<std::filesystem::path, StreamError> {
    auto dir = app.app_data_dir();
    if (!dir) return std::unexpected(StreamError::file("Failed to get app data dir", dir.error().display()));
    return *dir / "attachments";
  };
  auto build =
      [&](const std::vector<std::string>& ids,
          const std::optional<PreUploadedRefs>& pre) -> std::expected<std::vector<AttachmentPayload>, StreamError> {
    auto dir = attachments_folder();
    if (!dir) return std::unexpected(dir.error());
    return build_attachment_payloads(*dir, pool, ids, provider_name, in.quorvel_url, pre, in.auth_token, cancelled_now);
  };
  auto with_payloads = [&](std::optional<std::vector<ChatMessage>> history, std::vector<AttachmentPayload> payloads) {
    QuorvelRequest r = request;
    r.context.history = std::move(history);
    r.provider = provider_name;
    r.attachments = std::move(payloads);
    return r;
  };

  std::vector<std::string> ids = ids_to_process(lookup->uncached_ids);
  log::writef(channel::streamer, "All attachment IDs to process: {}", ids);
  QuorvelRequest final_request = request;
  final_request.context.history = lookup->history;
  final_request.provider = in.provider;
  if (!ids.empty()) {
    auto payloads = build(ids, in.pre_uploaded_refs);
    if (!payloads && cancelled_now()) {
      // Ended by a cancel or the closing, like a cancelled attempt: no error.
      log::writef(channel::streamer, "Stream cancelled while preparing attachments: {}", payloads.error().display());
      return {};
    }
    if (!payloads) {
      log::writef(channel::streamer, "Failed to build attachment payloads: {}", payloads.error().display());
      (void)emit_quorvel_stream_event(
          app, QuorvelStreamEvent::own_error(
                   fmt::format("Failed to prepare attachments: {}", payloads.error().display()), "attachments"));
      return std::unexpected(payloads.error());
    }
    log::writef(channel::streamer, "Built {} attachment payloads", payloads->size());
    for (std::size_t i = 0; i < payloads->size(); ++i) {
      const auto& p = (*payloads)[i];
      log::writef(channel::streamer,
                  "  Payload {}: id={}, filename={}, mime_type={}, has_data={}, has_ref={}, needs_upload={}", i, p.id,
                  p.filename, p.mimeType, p.data.has_value(), p.providerRef.has_value(), p.needsUpload);
    }
    final_request = with_payloads(lookup->history, std::move(*payloads));
  }
  const StreamClient client = make_stream_client(in.quorvel_url, in.auth_token, timeouts);

  log::writef(channel::streamer, "Final request to Quorvel:");
  log::writef(channel::streamer, "  - prompt: {} chars", final_request.prompt.size());
  log::writef(channel::streamer, "  - provider: {}", debug_opt(final_request.provider));
  log::writef(channel::streamer, "  - isNewChat: {}", debug_opt(final_request.isNewChat));
  log::writef(channel::streamer, "  - mcp: {}", debug_opt(final_request.mcp));
  log::writef(channel::streamer, "  - attachments: {}",
              final_request.attachments ? fmt::format("Some({})", final_request.attachments->size()) : "None");
  if (final_request.context.history) {
    std::size_t with_refs = 0;
    for (const auto& m : *final_request.context.history) with_refs += m.attachments ? m.attachments->size() : 0;
    if (with_refs > 0) log::writef(channel::streamer, "  - history attachments with refs: {}", with_refs);
  }

  constexpr int kMaxRefInvalidRetries = 1;
  int retries = 0;
  for (;;) {
    auto outcome = run_stream_attempt(app, client, final_request, token, stop);
    disarm(state, stop);
    if (!outcome) {
      log::writef(channel::streamer, "Stream failed: {}", outcome.error().display());
      return std::unexpected(outcome.error());
    }
    if (outcome->invalid_ids) {
      // The application is closing: no second request.
      if (stop.stop_requested()) return {};
      if (retries >= kMaxRefInvalidRetries) {
        log::writef(channel::streamer, "Max ref_invalid retries ({}) reached, not retrying", kMaxRefInvalidRetries);
        (void)emit_quorvel_stream_event(
            app,
            QuorvelStreamEvent::own_error("Cached file references are invalid and retry limit reached", "ref_invalid"));
        return std::unexpected(
            StreamError{StreamError::Kind::RetryLimit, {}, "ref_invalid error: retry limit reached", std::nullopt});
      }
      ++retries;
      log::writef(channel::streamer, "Handling ref_invalid error, invalidating {} refs and retrying (attempt {})",
                  outcome->invalid_ids->size(), retries);
      for (const auto& id : *outcome->invalid_ids) forget_cached_refs(pool, id);
      auto again = lookup_cached_provider_refs(pool, request.context.history, provider_name);
      if (!again) return std::unexpected(again.error());
      const auto retry_ids = ids_to_process(again->uncached_ids);
      if (!retry_ids.empty()) {
        // References the page supplied are not trusted a second time.
        auto payloads = build(retry_ids, std::nullopt);
        if (!payloads && cancelled_now()) {
          log::writef(channel::streamer, "Stream cancelled while preparing attachments: {}",
                      payloads.error().display());
          return {};
        }
        if (!payloads) {
          log::writef(channel::streamer, "Failed to rebuild attachment payloads: {}", payloads.error().display());
          (void)emit_quorvel_stream_event(
              app, QuorvelStreamEvent::own_error(
                       fmt::format("Failed to prepare attachments for retry: {}", payloads.error().display()),
                       "attachments"));
          return std::unexpected(payloads.error());
        }
        log::writef(channel::streamer, "Rebuilt {} attachment payloads for retry", payloads->size());
        final_request = with_payloads(again->history, std::move(*payloads));
      }
      token = arm(state, stop);
      log::writef(channel::streamer, "Retrying stream request...");
      continue;
    }
    if (outcome->uploaded_refs && !outcome->uploaded_refs->empty()) save_uploaded_refs(pool, *outcome->uploaded_refs);
    else log::writef(channel::streamer, "Stream completed (no uploaded refs)");
    return {};
  }
}

}  // namespace kestrin
