#include "kestrin/runtime/config.hpp"

#include <fmt/format.h>

#include "kestrin/runtime/assets.hpp"
#include "kestrin/runtime/build_settings.hpp"

namespace kestrin {

namespace json = support::json;

const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

BuildSettings default_build_settings() {
  return BuildSettings{build_settings::kServiceApiUrl, build_settings::kUpdaterEndpoint,
                       build_settings::kUpdaterPubkey};
}

namespace {

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Kestrin";
  w.width = 1200;
  w.height = 800;
  w.min_width = 1200;
  w.min_height = 500;
  w.resizable = true;
  w.visible = true;
  w.decorations = true;
  w.transparent = false;
  w.shadow = true;
  w.always_on_top = false;
  w.visible_on_all_workspaces = false;
  w.skip_taskbar = false;
  // The content runs under a transparent title bar; the page draws its own
  // top bar and leaves room for the window buttons.
  w.title_bar_style = TitleBarStyle::Overlay;
  w.hidden_title = true;
  return w;
}

WindowConfig widget_window() {
  WindowConfig w;
  w.label = "widget";
  w.url = "widget.html";
  w.title = "";
  w.x = 20;
  w.y = 760;
  w.width = 280;
  w.height = 40;
  w.resizable = false;
  // Hidden until the widget logic places and shows it.
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.background_color = Rgba{0, 0, 0, 0};
  w.shadow = false;
  w.always_on_top = true;
  w.visible_on_all_workspaces = true;
  w.skip_taskbar = true;
  w.title_bar_style = TitleBarStyle::Visible;
  w.hidden_title = false;
  return w;
}

json::Value plugin_settings(const BuildSettings& settings) {
  json::Array endpoints;
  endpoints.emplace_back(settings.updater_endpoint);
  return json::Value(json::Object{
      {"deep-link",
       json::Value(json::Object{
           {"desktop", json::Value(json::Object{{"schemes", json::Value(json::Array{json::Value("kestrin")})}})}})},
      {"fs", json::Value(json::Object{{"requireLiteralLeadingDot", json::Value(false)}})},
      {"shell", json::Value(json::Object{{"open", json::Value(kShellOpenPattern)}})},
      {"updater",
       json::Value(json::Object{{"endpoints", json::Value(std::move(endpoints))},
                                {"pubkey", json::Value(settings.updater_pubkey)},
                                {"windows", json::Value(json::Object{{"installMode", json::Value("passive")}})}})},
  });
}

}  // namespace

void paint_main_window_in_theme(AppConfig& config, std::string_view theme) {
  // The interface's own background colours of its two themes.
  std::optional<Rgba> background;
  if (theme == "dark") background = Rgba{21, 21, 20, 255};
  if (theme == "light") background = Rgba{249, 249, 248, 255};
  if (!background) return;
  for (auto& window : config.windows)
    if (window.label == "main") window.background_color = background;
}

std::expected<AppConfig, ContextError> app_config(const BuildSettings& settings) {
  AppConfig c;
  c.identifier = "com.kestrin.desktop";
  c.product_name = "kestrin";
  const auto version = parse_semver(kVersion);
  if (!version) return std::unexpected(ContextError{fmt::format("the version {} is not a semantic version", kVersion)});
  c.version = *version;
  c.package_name = "kestrin";
  c.authors = "The Kestrin team";
  c.description = "A desktop assistant with a private memory of your work";

  const auto dev = parse_url(kDevServerUrl);
  if (!dev) return std::unexpected(ContextError{fmt::format("the development address {} is not a URL", kDevServerUrl)});
  c.build.dev_url = *dev;
  c.build.frontend_dist = "../dist";

  c.windows = {main_window(), widget_window()};
  c.security = SecurityConfig{};
  c.bundle = BundleConfig{{"icons/icon.icns", "icons/icon.png", "icons/icon.ico"}, "10.13", "14.0"};
  c.plugins = plugin_settings(settings);
  return c;
}

std::expected<AppContext, ContextError> app_context(const AssetTable& assets, const BuildSettings& settings) {
  auto config = app_config(settings);
  if (!config) return std::unexpected(config.error());
  // The HTTP scope needs the service API's HTTPS origin; plain HTTP only for
  // the local stand-in of the service on this machine.
  const auto api = parse_url(settings.service_api_url);
  const bool standin = api && api->scheme == "http" && (api->host == "localhost" || api->host == "127.0.0.1");
  if (!api || (api->scheme != "https" && !standin))
    return std::unexpected(
        ContextError{fmt::format("the service API endpoint {} is not an HTTPS URL", settings.service_api_url)});
  std::string origin = api->scheme + "://" + api->host;
  if (api->port) origin += fmt::format(":{}", *api->port);

  AppContext ctx;
  ctx.config = std::move(*config);
  ctx.assets = &assets;
  ctx.permissions = acl::program_permissions(origin);
  return ctx;
}

}  // namespace kestrin
