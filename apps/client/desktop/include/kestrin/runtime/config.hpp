#pragma once
// The program's shell configuration: constant data fixed when the program is
// built (identity, the two windows, build inputs, bundle and security
// settings, plugin settings), and the application context that joins it with
// the embedded assets and the permission table.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/runtime/acl.hpp"
#include "kestrin/runtime/url.hpp"
#include "support/json.hpp"

namespace kestrin {

struct AssetTable;

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default };
enum class Theme { Light, Dark };

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// Every window setting of the shell; an empty optional means "not set", so
// the platform's default applies.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;
  std::string title;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<bool> prevent_overflow;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  std::optional<Rgba> background_color;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<LogicalPosition> traffic_light_position;
  bool accept_first_mouse = false;
  std::optional<Theme> theme;
  std::optional<support::json::Value> window_effects;
  bool drag_drop_enabled = true;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  std::optional<std::string> background_throttling;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  bool disable_input_accessory_view = false;
  std::optional<std::string> window_classname;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> parent;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
};

struct BuildConfig {
  Url dev_url;                            // the local development server
  std::string frontend_dist = "../dist";  // the folder whose files become the embedded assets
};

struct SecurityConfig {
  std::optional<std::string> content_security_policy;  // none: no page gets a policy
  bool macos_private_api = true;
  bool with_global_api = false;  // pages reach the shell through module imports only
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::string minimum_macos_version;
  std::string minimum_ios_version;
};

struct AppConfig {
  std::string identifier;  // also the name of the application data folder
  std::string product_name;
  Version version;
  std::string package_name;
  std::string authors;
  std::string description;
  BuildConfig build;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BundleConfig bundle;
  // Settings of the plugins, keyed by plugin name, exactly as the plugins read them.
  support::json::Value plugins;

  [[nodiscard]] const WindowConfig* window(std::string_view label) const;
};

// Settings supplied with the build (CMake cache variables of the same names).
struct BuildSettings {
  std::string service_api_url;   // KESTRIN_SERVICE_API_URL: the service API endpoint
  std::string updater_endpoint;  // KESTRIN_UPDATER_ENDPOINT: ".../latest.json" on the update server
  std::string updater_pubkey;    // KESTRIN_UPDATER_PUBKEY: base64 of the minisign public key text
};

BuildSettings default_build_settings();

// The regular expression that confines the shell's open operation: web
// pages, a new e-mail (the account page's help) and the settings panes.
inline constexpr std::string_view kShellOpenPattern =
    R"(^((https?://.+)|(mailto:.+)|(x-apple\.systempreferences:.+))$)";
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
inline constexpr std::string_view kVersion = "0.3.0";

// Why the context could not be built; only settings supplied with the build
// can cause it.
struct ContextError {
  std::string message;
  [[nodiscard]] const std::string& display() const { return message; }
};

struct AppContext {
  AppConfig config;
  const AssetTable* assets = nullptr;
  acl::PermissionTable permissions;
};

// The configuration above with the given settings (the tests' entry point).
std::expected<AppConfig, ContextError> app_config(const BuildSettings& settings);

// The main window's web view painted in the page background of a stored
// theme ("light" or "dark") before its page loads, so a dark window never
// shows white first. Any other theme ("system", none) leaves it as it is.
void paint_main_window_in_theme(AppConfig& config, std::string_view theme);

// The program's whole context: the configuration, the permission table and
// the asset table handed in by the start-up code.
std::expected<AppContext, ContextError> app_context(const AssetTable& assets,
                                                    const BuildSettings& settings = default_build_settings());

}  // namespace kestrin
