#include "mod.hpp"

#include <algorithm>
#include <array>

#include "../text.hpp"
#include "electron.hpp"
#include "file_extract.hpp"
#include "platform/app_identity.hpp"
#include "platform/window_title.hpp"
#include "support/ascii.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"

namespace pellix::ax {

using support::log::Level;
using support::log::recordf;

namespace {

ExtractionError error(ExtractionError::Kind kind, std::string message) {
  return {kind, std::move(message)};
}

// Window titles and extracted text stay out of the log, whose lines end in
// the capture router's log: records show only how long they are.
std::string redacted(const std::optional<std::string>& text) {
  if (!text) return "<none>";
  return fmt::format("<{} bytes>", text->size());
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

ExtractedContent chat_record(Context& ctx, const Element& app, std::string content, std::string_view source,
                             std::string_view fallback_name) {
  ExtractedContent out;
  if (auto window = element_attribute(ctx, app, "AXFocusedWindow")) {
    if (auto title = string_attribute(ctx, *window, "AXTitle")) out.title = std::move(*title);
  }
  out.app_name = string_attribute(ctx, app, "AXTitle").value_or(std::string(fallback_name));
  out.source = source;
  out.content = std::move(content);
  out.extraction_method = "accessibility";
  out.timestamp = ctx.clock.unix_seconds();
  return out;
}

}  // namespace

std::optional<ExtractionError> refuse_owner(Context& ctx, const Element& element) {
  auto pid = ctx.desktop.pid_of(element);
  if (!pid) return std::nullopt;
  for (const auto& running : ctx.desktop.running_applications()) {
    if (running.pid != *pid) continue;
    if (auto refused = refuse_blocked(running.id)) return refused;
  }
  return std::nullopt;
}

std::string_view source_text(AppSource source) {
  static constexpr std::array<std::string_view, 12> texts = {"word",     "excel",       "powerpoint", "outlook",
                                                             "teams",    "pages",       "numbers",    "keynote",
                                                             "textedit", "libreoffice", "slack",      "unknown"};
  return texts[static_cast<std::size_t>(source)];
}

AppSource detect_app_source(std::string_view title) {
  const std::string lower = support::ascii::lower(title);
  // "slack" is tested right after "teams", ahead of the document programs.
  static constexpr std::array<std::pair<std::string_view, AppSource>, 11> tests = {{
      {"word", AppSource::word},
      {"excel", AppSource::excel},
      {"powerpoint", AppSource::powerpoint},
      {"outlook", AppSource::outlook},
      {"teams", AppSource::teams},
      {"slack", AppSource::slack},
      {"pages", AppSource::pages},
      {"numbers", AppSource::numbers},
      {"keynote", AppSource::keynote},
      {"textedit", AppSource::textedit},
      {"libreoffice", AppSource::libreoffice},
  }};
  for (const auto& [needle, source] : tests)
    if (text::contains(lower, needle)) return source;
  return AppSource::unknown;
}

bool is_text_role(std::string_view role) {
  static constexpr std::array<std::string_view, 7> roles = {"AXStaticText", "AXTextArea", "AXTextField", "AXLayoutArea",
                                                            "AXWebArea",    "AXDocument", "AXCell"};
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

bool should_extract_from_role(std::string_view role) {
  static constexpr std::array<std::string_view, 15> pruned = {
      "AXMenuBar",  "AXMenu",      "AXMenuItem", "AXToolbar",     "AXButton",
      "AXSlider",   "AXTab",       "AXTabGroup", "AXList",        "AXOutline",
      "AXSplitter", "AXStatusBar", "AXCheckBox", "AXRadioButton", "AXPopUpButton"};
  return std::find(pruned.begin(), pruned.end(), role) == pruned.end();
}

std::expected<Element, ExtractionError> get_app_by_bundle_id(Context& ctx, std::string_view bundle_id,
                                                             std::chrono::nanoseconds timeout) {
  if (auto refused = refuse_blocked(bundle_id)) return std::unexpected(*refused);
  const auto deadline = ctx.clock.now() + timeout;
  while (true) {
    std::vector<pid_t> matching;
    for (const auto& app : ctx.desktop.running_applications())
      if (app.id == bundle_id) matching.push_back(app.pid);
    if (!matching.empty()) {
      // Here several processes can carry one application id (two instances
      // of a program started apart); the one whose window is active is the
      // one the user is working in, not merely the first one listed.
      pid_t chosen = matching.front();
      if (matching.size() > 1) {
        if (auto focused = element_attribute(ctx, ctx.desktop.system_wide(), "AXFocusedApplication")) {
          const auto pid = ctx.desktop.pid_of(*focused);
          if (pid && std::find(matching.begin(), matching.end(), *pid) != matching.end()) chosen = *pid;
        }
      }
      if (auto element = ctx.desktop.application_as(chosen, bundle_id)) return *element;
    }
    const auto now = ctx.clock.now();
    if (now >= deadline) break;
    ctx.clock.sleep(std::min<std::chrono::nanoseconds>(kLookupInterval, deadline - now));
  }
  return std::unexpected(error(ExtractionError::Kind::ApplicationNotFound,
                               fmt::format("{}: {}", bundle_id, AxFailure{AxFailure::Kind::NotFound}.debug())));
}

std::optional<Element> get_frontmost_app(Context& ctx) {
  auto app = element_attribute(ctx, ctx.desktop.system_wide(), "AXFocusedApplication");
  if (!app) return std::nullopt;
  return *app;
}

std::expected<ExtractedContent, ExtractionError> extract_from_app(Context& ctx, std::string_view bundle_id) {
  recordf(Level::info, "[PELLIX] 🔍 Looking for application with bundle ID: {}", bundle_id);
  if (auto refused = refuse_blocked(bundle_id)) {
    recordf(Level::error, "[PELLIX] ❌ {} is never read", bundle_id);
    return std::unexpected(*refused);
  }

  if (supports_direct_extraction(bundle_id)) {
    recordf(Level::info, "[PELLIX] 📂 Trying direct file extraction for {}", bundle_id);
    auto direct = extract_from_office_app(ctx, bundle_id);
    if (direct) {
      recordf(Level::info, "[PELLIX] ✅ Direct file extraction successful ({} chars)", direct->content.size());
      return direct;
    }
    recordf(Level::warn, "[PELLIX] ⚠️ Direct file extraction failed: {}, falling back to Accessibility API",
            direct.error().display());
  }

  if (bundle_id == kSlackBundleId || platform::app_ids::is_linux_slack(bundle_id)) {
    recordf(Level::info, "[PELLIX] 🔧 Detected Slack, using Slack-specific extraction...");
    if (!prepare_slack(ctx, std::nullopt, bundle_id)) {
      recordf(Level::error, "[PELLIX] ❌ Slack is not running");
      return std::unexpected(error(ExtractionError::Kind::ApplicationNotFound, "Slack is not running"));
    }
    recordf(Level::info, "[PELLIX] ✓ Slack prepared for extraction");
    auto app = get_app_by_bundle_id(ctx, bundle_id, kLookupTimeout);
    if (!app) return std::unexpected(app.error());
    std::string content = extract_slack_content(ctx, *app);
    if (support::unicode::is_blank(content)) {
      recordf(Level::warn, "[PELLIX] ⚠️ Slack content appears to be empty");
      return std::unexpected(error(ExtractionError::Kind::NoContentFound, "Slack content appears to be empty"));
    }
    recordf(Level::info, "[PELLIX] ✅ Slack extraction successful ({} chars)", content.size());
    return chat_record(ctx, *app, std::move(content), "slack", "Slack");
  }

  // The Linux Teams clients are read like the new Teams: no preparation,
  // the deep walk.
  if (bundle_id == kTeamsClassicBundleId || bundle_id == kTeamsNewBundleId ||
      platform::app_ids::is_linux_teams(bundle_id)) {
    const bool classic = bundle_id == kTeamsClassicBundleId;
    recordf(Level::info, "[PELLIX] 🔧 Detected Microsoft Teams, using Teams-specific extraction...");
    if (classic) {
      if (!prepare_teams(ctx, bundle_id)) {
        recordf(Level::error, "[PELLIX] ❌ Teams is not running");
        return std::unexpected(error(ExtractionError::Kind::ApplicationNotFound, "Microsoft Teams is not running"));
      }
      recordf(Level::info, "[PELLIX] ✓ Classic Teams prepared for extraction");
    } else {
      recordf(Level::info, "[PELLIX] 📱 New Teams (com.microsoft.teams2) detected - using deep tree traversal");
    }
    auto app = get_app_by_bundle_id(ctx, bundle_id, kLookupTimeout);
    if (!app) return std::unexpected(app.error());
    std::string content = extract_teams_content(ctx, *app);
    if (support::unicode::is_blank(content)) {
      if (classic) recordf(Level::warn, "[PELLIX] ⚠️ Teams content appears to be empty");
      else recordf(Level::warn, "[PELLIX] ⚠️ New Teams content appears to be empty");
      return std::unexpected(error(ExtractionError::Kind::NoContentFound,
                                   "Teams content appears to be empty. Make sure a chat is open and visible."));
    }
    if (classic) recordf(Level::info, "[PELLIX] ✅ Teams extraction successful ({} chars)", content.size());
    else recordf(Level::info, "[PELLIX] ✅ New Teams extraction successful ({} chars)", content.size());
    return chat_record(ctx, *app, std::move(content), "teams", "Microsoft Teams");
  }

  if (is_electron_bundle_id(bundle_id)) {
    recordf(Level::info, "[PELLIX] 🔧 Detected Electron app, enabling accessibility...");
    auto prepared = prepare_electron_app(ctx, bundle_id);
    if (!prepared)
      recordf(Level::warn, "[PELLIX] ⚠️ Could not enable Electron accessibility: {}", prepared.error());
    else if (*prepared) recordf(Level::info, "[PELLIX] ✓ Electron accessibility enabled for {}", bundle_id);
  }

  auto app = get_app_by_bundle_id(ctx, bundle_id, kLookupTimeout);
  if (!app) {
    recordf(Level::error, "[PELLIX] ❌ Application not found: {}", bundle_id);
    return std::unexpected(app.error());
  }
  recordf(Level::debug, "[PELLIX] ✓ Found application: {}", bundle_id);
  return extract_from_element(ctx, *app);
}

std::expected<ExtractedContent, ExtractionError> extract_frontmost(Context& ctx) {
  recordf(Level::debug, "[PELLIX] Starting extraction from frontmost application...");
  if (!ctx.desktop.is_trusted()) {
    recordf(Level::error, "[PELLIX] ❌ Accessibility permission not granted");
    return std::unexpected(error(ExtractionError::Kind::PermissionDenied, "Accessibility permission not granted"));
  }
  recordf(Level::debug, "[PELLIX] ✓ Accessibility permissions verified");
  auto app = get_frontmost_app(ctx);
  if (!app) {
    recordf(Level::error, "[PELLIX] ❌ No frontmost application found");
    return std::unexpected(error(ExtractionError::Kind::ApplicationNotFound, "No frontmost application"));
  }
  // The frontmost application is refused like a named one.
  if (auto refused = refuse_owner(ctx, *app)) return std::unexpected(*refused);
  recordf(Level::info, "[PELLIX] 📱 Detected application: {}",
          string_attribute(ctx, *app, "AXTitle").value_or("Unknown"));
  return extract_from_element(ctx, *app);
}

std::expected<ExtractedContent, ExtractionError> extract_from_element(Context& ctx, const Element& app) {
  const std::string app_name = string_attribute(ctx, app, "AXTitle").value_or("Unknown");
  const AppSource kind = detect_app_source(app_name);
  recordf(Level::debug, "[PELLIX] 🏷️  Detected source type: {} (from app: {})", source_text(kind), app_name);

  auto window = element_attribute(ctx, app, "AXFocusedWindow");
  if (!window) {
    recordf(Level::error, "[PELLIX] ❌ No focused window found in application: {}", app_name);
    return std::unexpected(
        error(ExtractionError::Kind::ElementNotFound, "No focused window: " + window.error().debug()));
  }
  // A Linux window's title also names its folder and program
  // ("notes.txt (~/docs) - gedit"); the document's title is its name.
  std::optional<std::string> title;
  if (auto t = string_attribute(ctx, *window, "AXTitle")) title = platform::clean_window_title(*t);
  recordf(Level::debug, "[PELLIX] 📄 Document title: {}", redacted(title));
  recordf(Level::debug, "[PELLIX] 🔄 Traversing accessibility tree...");

  WindowText walked;
  ctx.desktop.begin_walk();
  extract_recursive_filtered(ctx, *window, walked, 0, false);
  // A window that holds a document gives the document's text only: its info
  // bars, header bar, title labels and form fields around it are the
  // program's, not the user's (a warning banner would otherwise open every
  // capture and name the memory). A window without one gives all its text.
  std::string content = walked.has_document ? std::move(walked.document) : std::move(walked.all);
  if (ctx.desktop.budget_exhausted())
    recordf(Level::warn, "[PELLIX] ⚠️  Stopped reading after {} elements", ctx.desktop.limits().node_budget);
  if (support::unicode::is_blank(content)) {
    recordf(Level::warn, "[PELLIX] ⚠️  Document appears to be empty");
    return std::unexpected(error(ExtractionError::Kind::NoContentFound, "Document appears to be empty"));
  }
  recordf(Level::info, "[PELLIX] ✅ Successfully extracted {} characters from {} ({})", content.size(),
          upper(source_text(kind)), title ? redacted(title) : std::string("untitled"));
  recordf(Level::debug, "[PELLIX] 📝 Content preview: {}", redacted(content));

  ExtractedContent out;
  out.source = source_text(kind);
  out.content = std::move(content);
  out.app_name = app_name;
  out.extraction_method = "accessibility";
  out.title = std::move(title);
  out.timestamp = ctx.clock.unix_seconds();
  return out;
}

void extract_recursive_filtered(Context& ctx, const Element& element, std::string& text, int depth) {
  WindowText walked;
  extract_recursive_filtered(ctx, element, walked, depth, false);
  text.append(walked.all);
}

bool is_document_role(std::string_view role) {
  static constexpr std::array<std::string_view, 4> roles = {"AXTextArea", "AXDocument", "AXLayoutArea", "AXWebArea"};
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

void extract_recursive_filtered(Context& ctx, const Element& element, WindowText& text, int depth, bool in_document) {
  if (depth > 100) {
    recordf(Level::warn, "Maximum recursion depth reached at depth {}", depth);
    return;
  }
  const std::string role = role_of(ctx, element);
  if (!should_extract_from_role(role)) return;
  if (is_document_role(role)) {
    in_document = true;
    text.has_document = true;
  }
  const auto append = [&](std::string_view line) {
    text.all.append(line).append("\n");
    if (in_document) text.document.append(line).append("\n");
  };
  if (is_text_role(role)) {
    bool from_value = false;
    if (auto value = attribute(ctx, element, "AXValue")) {
      if (auto s = cftype_to_string(*value)) {
        auto trimmed = support::unicode::trim(*s);
        if (!trimmed.empty()) {
          append(trimmed);
          from_value = true;
        }
      }
    }
    if (!from_value) {
      if (auto description = string_attribute(ctx, element, "AXDescription")) {
        auto trimmed = support::unicode::trim(*description);
        if (!trimmed.empty() && !text::contains(trimmed, ".")) append(trimmed);
      }
    }
  }
  if (auto kids = children(ctx, element)) {
    for (const auto& child : *kids) extract_recursive_filtered(ctx, child, text, depth + 1, in_document);
  }
}

std::optional<std::string> get_selected_text(Context& ctx) {
  auto focused = element_attribute(ctx, ctx.desktop.system_wide(), "AXFocusedUIElement");
  if (!focused || refuse_owner(ctx, *focused)) return std::nullopt;
  auto selected = string_attribute(ctx, *focused, "AXSelectedText");
  if (!selected || selected->empty()) return std::nullopt;
  return std::move(*selected);
}

}  // namespace pellix::ax
