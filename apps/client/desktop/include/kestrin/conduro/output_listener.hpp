#pragma once
// What the capture router prints: capture lines ("CONTENT_PAYLOAD:" and a
// capture in JSON) go, unless their application is blacklisted, into the
// local store's pending queue (encrypted, deduplicated by content hash, with
// their content source and ingestion job); status lines become
// "ingestion-status" events for the interface. Captured text never reaches
// the log: a capture line is logged by its prefix, application and length.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/runtime/app.hpp"
#include "store/db/pool.hpp"
#include "wire/capture.hpp"

namespace kestrin {

// One capture as the router reports it (its timestamp is not used here).
using CapturePayload = wire::CapturePayload;

// The content source type of a capture's source: browsers "url", chat
// programs "conversation", "clipboard", anything else "file".
std::string_view capture_source_type(std::string_view source);

// Emits "ingestion-status" {status, app_name, content_chars} and moves the
// generation on.
void emit_ingestion_status(const AppHandle& app, std::atomic<std::uint64_t>& generation, std::string_view status,
                           const std::optional<std::string>& app_name, std::optional<std::uint64_t> content_chars);

struct ListenerContext {
  AppHandle app;
  std::shared_ptr<store::DatabasePool> pool;  // none: captures are only logged
  std::shared_ptr<std::atomic<std::uint64_t>> status_generation;
  std::chrono::milliseconds idle_after_extracted{1500};
};

// Handles one line of the router's output (either stream).
void handle_conduro_line(const ListenerContext& context, std::string_view line);

// Queues one capture; every outcome is logged.
void queue_capture(const store::DatabasePool& pool, const CapturePayload& capture);

}  // namespace kestrin
