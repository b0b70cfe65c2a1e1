// The reader's records and its one error type, shared by every extraction path.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wire/capture.hpp"

namespace pellix {

// The parsed request.
struct CheckPermissions {};
struct Extract {};
struct ExtractApp {
  std::string bundle_id;
};
struct DebugTree {
  std::string bundle_id;
};
struct DebugRole {
  std::string bundle_id;
  std::string role;
};
struct SearchText {
  std::string bundle_id;
};
struct Selected {};
struct Help {};
using Command = std::variant<CheckPermissions, Extract, ExtractApp, DebugTree, DebugRole, SearchText, Selected, Help>;

// The variant name and its arguments as quoted strings: ExtractApp("org.example.App").
std::string debug_form(const Command& command);

// The result of one successful extraction.
struct ExtractedContent {
  std::string source;
  std::string content;
  std::string app_name;
  std::string extraction_method;
  std::optional<std::string> title;
  std::int64_t timestamp = 0;
};

struct ExtractionError {
  enum class Kind {
    PermissionDenied,
    ApplicationNotFound,
    ElementNotFound,
    NoContentFound,
    PatternNotSupported,
    PlatformError,
    Timeout,
    AccessibilityError,
  };
  Kind kind;
  std::string message;

  // "Application not found: {}" and so on.
  [[nodiscard]] std::string display() const;
};

// What the capture router reads from standard output: the shared capture
// record, written with the keys that have a value.
using CapturePayload = wire::CompanionCapturePayload;

CapturePayload to_capture_payload(const ExtractedContent& content);

// Pretty JSON (two-space indent, raw UTF-8), members in the record's order,
// absent members left out. No line feed at the end.
std::string to_json(const CapturePayload& payload);
std::string permission_status_json(bool enabled, std::string_view message);
std::string selected_text_json(const std::optional<std::string>& text);

}  // namespace pellix

template <>
struct fmt::formatter<pellix::ExtractionError> : fmt::formatter<std::string_view> {
  auto format(const pellix::ExtractionError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
