#pragma once
// One event of the streamed answer: a JSON object per line whose "type" names
// its kind. The reader takes a line; the emitter relays the event, normalised,
// to every window and in-process listener as "quorvel-stream".

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrin/runtime/app_error.hpp"
#include "support/json.hpp"

namespace kestrin {

class AppHandle;

inline constexpr std::string_view kQuorvelStreamEvent = "quorvel-stream";

// Kinds in declaration order (the order of the unknown-kind message).
enum class StreamEventKind {
  Thought,
  Content,
  SectionStart,
  ComponentStart,
  PropsReady,
  ContentStart,
  ContentChunk,
  ContentEnd,
  SectionComplete,
  Complete,
  Error,
  TitleGenerated,
  ToolCallStart,
  ToolResult,
};

inline constexpr std::array<std::string_view, 14> kStreamEventNames{
    "thought",       "content",         "section_start",   "component_start",  "props_ready",
    "content_start", "content_chunk",   "content_end",     "section_complete", "complete",
    "error",         "title_generated", "tool_call_start", "tool_result"};

struct ParsedComponent {
  std::string componentType;
  support::json::Object props;
  std::string content;
  friend bool operator==(const ParsedComponent&, const ParsedComponent&) = default;
};

struct StreamStats {
  std::uint32_t totalSections = 0;
  std::uint32_t totalComponents = 0;
  std::uint32_t durationMs = 0;
  friend bool operator==(const StreamStats&, const StreamStats&) = default;
};

struct UploadedRef {
  std::string attachmentId;
  std::string provider;
  std::string providerRef;
  std::optional<std::string> expiresAt;
  friend bool operator==(const UploadedRef&, const UploadedRef&) = default;
};

// The value of one field of an event.
using StreamField = std::variant<std::string, std::uint32_t, bool, support::json::Object, std::vector<ParsedComponent>,
                                 StreamStats, std::optional<std::vector<UploadedRef>>>;

// An event: its kind and its fields in the kind's declaration order.
struct QuorvelStreamEvent {
  StreamEventKind kind = StreamEventKind::Thought;
  std::vector<StreamField> fields;

  // Complete: the uploadedRefs, when present.
  [[nodiscard]] const std::vector<UploadedRef>* uploaded_refs() const;
  // Error: message, context, recoverable.
  [[nodiscard]] const std::string& error_message() const;
  [[nodiscard]] const std::string& error_context() const;
  [[nodiscard]] bool error_recoverable() const;

  // An Error event that the program builds itself: never recoverable.
  static QuorvelStreamEvent own_error(std::string message, std::string context);

  friend bool operator==(const QuorvelStreamEvent&, const QuorvelStreamEvent&) = default;
};

// Nothing for a blank line; Serialization for a line that does not read.
std::expected<std::optional<QuorvelStreamEvent>, AppError> parse_quorvel_stream_event(std::string_view line);

// Compact JSON: "type" first, then the fields under their camel case keys.
std::string write_quorvel_stream_event(const QuorvelStreamEvent& event);

// Sends the event as "quorvel-stream" to every window and every listener.
void emit_quorvel_stream_event(const AppHandle& app, const QuorvelStreamEvent& event);

}  // namespace kestrin
