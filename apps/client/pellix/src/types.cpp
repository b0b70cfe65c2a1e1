#include "pellix/types.hpp"

#include "support/json/value.hpp"
#include "support/json/writer.hpp"

namespace pellix {

namespace {
std::string quoted(std::string_view s) {
  // The debug form quotes like a string literal: backslash and quote escaped.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}
}  // namespace

std::string debug_form(const Command& command) {
  struct Visitor {
    std::string operator()(const CheckPermissions&) const { return "CheckPermissions"; }
    std::string operator()(const Extract&) const { return "Extract"; }
    std::string operator()(const ExtractApp& c) const { return "ExtractApp(" + quoted(c.bundle_id) + ")"; }
    std::string operator()(const DebugTree& c) const { return "DebugTree(" + quoted(c.bundle_id) + ")"; }
    std::string operator()(const DebugRole& c) const {
      return "DebugRole(" + quoted(c.bundle_id) + ", " + quoted(c.role) + ")";
    }
    std::string operator()(const SearchText& c) const { return "SearchText(" + quoted(c.bundle_id) + ")"; }
    std::string operator()(const Selected&) const { return "Selected"; }
    std::string operator()(const Help&) const { return "Help"; }
  };
  return std::visit(Visitor{}, command);
}

std::string ExtractionError::display() const {
  std::string_view lead;
  switch (kind) {
    case Kind::PermissionDenied: lead = "Permission denied: "; break;
    case Kind::ApplicationNotFound: lead = "Application not found: "; break;
    case Kind::ElementNotFound: lead = "Element not found: "; break;
    case Kind::NoContentFound: lead = "No content found: "; break;
    case Kind::PatternNotSupported: lead = "Pattern not supported: "; break;
    case Kind::PlatformError: lead = "Platform error: "; break;
    case Kind::Timeout: lead = "Timeout: "; break;
    case Kind::AccessibilityError: lead = "Accessibility error: "; break;
  }
  return std::string(lead) + message;
}

CapturePayload to_capture_payload(const ExtractedContent& content) {
  CapturePayload p;
  p.source = content.source;
  p.content = content.content;
  p.title = content.title;
  p.timestamp = content.timestamp;
  std::string app = content.app_name;
  for (char& c : app)
    if (c == ' ') c = '_';
  // The title is one part of the address: a slash in it would read as a
  // further part, and a percent sign as the start of an escape, so those
  // two are escaped; everything else stays as the title has it.
  p.url = "accessibility://" + app + "/";
  for (const char c : content.title.value_or("untitled")) {
    if (c == '%') p.url += "%25";
    else if (c == '/') p.url += "%2F";
    else p.url += c;
  }
  return p;
}

std::string to_json(const CapturePayload& payload) {
  return support::json::to_text(payload, support::json::Style::Pretty);
}

// Both records are generic objects: their members come out in key order.
std::string permission_status_json(bool enabled, std::string_view message) {
  support::json::Object o;
  o.emplace("enabled", enabled);
  o.emplace("message", std::string(message));
  return support::json::to_string(support::json::Value(std::move(o)), support::json::Style::Pretty);
}

std::string selected_text_json(const std::optional<std::string>& text) {
  support::json::Object o;
  o.emplace("has_selection", text.has_value());
  if (text) {
    o.emplace("selected_text", *text);
  } else {
    o.emplace("message", "No text is currently selected");
    o.emplace("selected_text", nullptr);
  }
  return support::json::to_string(support::json::Value(std::move(o)), support::json::Style::Pretty);
}

}  // namespace pellix
