#pragma once
// The page side of the windowed shell, kept apart from the toolkit so it can
// be tested without a display: the program's internal origin, which addresses
// a window may navigate to, the script that gives each page its
// `window.__KESTRIN_INTERNALS__`, and the messages that travel between the
// page and the program.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/runtime/events.hpp"
#include "kestrin/runtime/invoke.hpp"
#include "support/json.hpp"

namespace kestrin {

// The embedded assets are served under this scheme and host only.
inline constexpr std::string_view kAppScheme = "kestrin-app";
inline constexpr std::string_view kAppOrigin = "kestrin-app://localhost";
// The name of the page-to-program message channel.
inline constexpr std::string_view kBridgeChannel = "kestrin";

// The address a window opens for a document of the asset table ("index.html").
std::string app_url(std::string_view document);

// True for addresses of the program's own origin and for documents that
// carry no remote content (about:blank, about:srcdoc, data: and blob: of our
// origin); every other navigation is refused.
bool navigation_allowed(std::string_view uri);

// The asset path a request of the internal origin asks for ("/assets/x.js");
// empty when the address is not of our origin. Query and fragment are dropped.
std::expected<std::string, std::string> asset_request_path(std::string_view uri);

// A command call as the page sends it.
struct BridgeCall {
  std::uint64_t id = 0;
  std::string cmd;
  support::json::Value args;
};

// Reads a message of the page; it must carry this window's token, a numeric
// id, a command name and (optionally) an arguments object.
std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text, std::string_view token);

// Scripts the program runs in a page: the answer to call `id`, and an event.
std::string reply_script(std::uint64_t id, const InvokeResponse& response);
std::string event_script(const Event& event);

// The script injected into every page of a window before the page's own
// scripts: defines `window.__KESTRIN_INTERNALS__` for the window `label`.
// The event plugin's page-facing arguments ({event, target, handler}) are
// mapped here onto the program's ({event}), and the page's handler callbacks
// are kept in the page.
std::string bridge_script(std::string_view label, std::string_view token);

// Files dragged onto a window from the desktop reach its page as these
// events; enter and drop carry the files' absolute paths.
inline constexpr std::string_view kDragEnterEvent = "kestrin://drag-enter";
inline constexpr std::string_view kDragOverEvent = "kestrin://drag-over";
inline constexpr std::string_view kDragLeaveEvent = "kestrin://drag-leave";
inline constexpr std::string_view kDragDropEvent = "kestrin://drag-drop";

// The local paths of a dropped URI list (text/uri-list: one URI a line,
// "#" lines are comments), in order: file URIs of this machine only; other
// schemes, other hosts and malformed URIs are left out.
std::vector<std::string> dropped_file_paths(std::string_view uri_list);

// The payload of a drag event: {"paths": [...], "position": {"x", "y"}}.
std::string drag_payload(const std::vector<std::string>& paths, int x, int y);

// A fresh random token (hex) for a window's bridge.
std::string new_bridge_token();

}  // namespace kestrin
