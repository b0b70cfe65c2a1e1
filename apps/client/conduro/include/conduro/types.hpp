// The capture router's records: what an extraction produced, the commands the
// main program sends, and the router's vocabulary for extractors, triggers and
// extraction errors. The capture record itself is shared (wire/capture.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "wire/capture.hpp"

namespace conduro {

// --- records ------------------------------------------------------------------

// One raw extraction: a window's text and where it came from. Read from the
// browser companion's lines in object form (keys in any order) or array form
// (the nine values in field order).
struct ExtractedContent {
  std::string source;
  std::optional<std::string> title;
  std::string content;
  std::string app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> url;
  std::int64_t timestamp = 0;
  std::string extraction_method;
  std::optional<float> confidence;

  friend bool operator==(const ExtractedContent&, const ExtractedContent&) = default;

  static constexpr std::string_view json_name = "ExtractedContent";
  static constexpr auto json_fields() {
    using support::json::field;
    namespace flags = support::json::flags;
    constexpr unsigned optional = flags::array_required | flags::write_always;
    return std::tuple{field("source", &ExtractedContent::source),
                      field("title", &ExtractedContent::title, optional),
                      field("content", &ExtractedContent::content),
                      field("app_name", &ExtractedContent::app_name),
                      field("bundle_id", &ExtractedContent::bundle_id, optional),
                      field("url", &ExtractedContent::url, optional),
                      field("timestamp", &ExtractedContent::timestamp),
                      field("extraction_method", &ExtractedContent::extraction_method),
                      field("confidence", &ExtractedContent::confidence, optional)};
  }
};

// The capture record that leaves the router (all nine keys, always).
using CapturePayload = wire::CapturePayload;

// The capture record of one extraction (consumed): source label and address
// are derived from the application; the producer's own source label, method
// and confidence are not carried.
CapturePayload to_capture_payload(ExtractedContent content);

// The source label of an application: the first row of the classification
// table found inside the lower-cased bundle id, else the lower-cased
// application name with spaces turned into "_".
std::string source_label(const std::optional<std::string>& bundle_id, std::string_view app_name);

// Percent-encoding of a title inside a built address: ASCII letters, digits
// and "-._~" stay, every other byte becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// --- router commands -------------------------------------------------------------

struct BlockApp {
  std::string bundle_id;
  friend bool operator==(const BlockApp&, const BlockApp&) = default;
  static constexpr std::string_view json_name = "variant RouterCommand::BlockApp";
  static constexpr auto json_fields() { return std::tuple{support::json::field("bundle_id", &BlockApp::bundle_id)}; }
};

struct UnblockApp {
  std::string bundle_id;
  friend bool operator==(const UnblockApp&, const UnblockApp&) = default;
  static constexpr std::string_view json_name = "variant RouterCommand::UnblockApp";
  static constexpr auto json_fields() { return std::tuple{support::json::field("bundle_id", &UnblockApp::bundle_id)}; }
};

struct SyncBlocklist {
  std::vector<std::string> blocked;
  friend bool operator==(const SyncBlocklist&, const SyncBlocklist&) = default;
  static constexpr std::string_view json_name = "variant RouterCommand::SyncBlocklist";
  static constexpr auto json_fields() {
    return std::tuple{support::json::field("blocked", &SyncBlocklist::blocked, support::json::flags::required)};
  }
};

// One command line from the main program, tagged by its "cmd" member.
using RouterCommand = std::variant<BlockApp, UnblockApp, SyncBlocklist>;

// --- vocabulary --------------------------------------------------------------------

enum class ExtractorType { Accessibility, Chrome, Ocr };

struct AppActivated {
  std::string bundle_id;
};
struct TitleChanged {
  std::uint64_t window_id = 0;
  std::string new_title;
};
struct ContentChanged {
  std::uint64_t window_id = 0;
};
struct TimerTick {};

// Why an extraction runs; carried only for the log.
using ExtractionTrigger = std::variant<AppActivated, TitleChanged, ContentChanged, TimerTick>;

// Why an extraction or a window capture failed.
class ExtractionError {
 public:
  enum class Kind { ExtractionFailed, NoContent, Io };

  static ExtractionError extraction_failed(std::string message) {
    return ExtractionError(Kind::ExtractionFailed, std::move(message));
  }
  static ExtractionError no_content() { return ExtractionError(Kind::NoContent, {}); }
  // An operating-system error, shown as its text and number ("No such file or
  // directory (os error 2)").
  static ExtractionError io(int errno_value);
  static ExtractionError io_message(std::string message) { return ExtractionError(Kind::Io, std::move(message)); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  // "Extraction failed: {}", "No content extracted" or "IO error: {}".
  [[nodiscard]] std::string display() const;

  friend bool operator==(const ExtractionError&, const ExtractionError&) = default;

 private:
  ExtractionError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// --- text forms ------------------------------------------------------------------

// "Accessibility", "Chrome" or "Ocr".
std::string_view extractor_name(ExtractorType type);
// Debug forms for log lines: `TimerTick`, `ContentChanged { window_id: 7 }`,
// `BlockApp { bundle_id: "x" }`, `SyncBlocklist { blocked: ["a", "b"] }`.
std::string debug_text(const ExtractionTrigger& trigger);
std::string debug_text(const RouterCommand& command);

// --- JSON ------------------------------------------------------------------------

// The compact JSON text of a capture record.
std::string to_json(const CapturePayload& payload);

using wire::capture_line;
using wire::kCapturePrefix;

// The JSON part of a capture line: the line trimmed of white space at both
// ends, when it then begins with the prefix; nothing for any other line.
std::optional<std::string_view> capture_line_body(std::string_view line);

// Readers; an error's `display()` is the text the callers log.
support::json::Result<ExtractedContent> read_extracted_content(std::string_view text);
support::json::Result<CapturePayload> read_capture_payload(std::string_view text);
support::json::Result<RouterCommand> read_router_command(std::string_view text);

// --- windows ---------------------------------------------------------------------

struct WindowBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// One window of the window list.
struct WindowInfo {
  std::string title;
  std::string bundle_id;
  std::string app_name;
  std::uint64_t window_id = 0;
  WindowBounds bounds;
  std::uint32_t display_id = 0;
  std::int32_t pid = 0;
  bool on_screen = false;
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

}  // namespace conduro

template <>
struct support::json::EnumNames<conduro::ExtractorType> {
  static constexpr std::array<std::string_view, 3> names = {"Accessibility", "Chrome", "Ocr"};
};
