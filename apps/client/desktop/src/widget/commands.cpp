#include "kestrin/widget/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>

#include "kestrin/widget/widget.hpp"

namespace kestrin {

namespace {

std::expected<void, std::string> focus_main_window(const AppHandle& app) {
  auto main = app.get_window("main");
  if (!main) return std::unexpected(std::string("Main window not found"));
  auto visible = main->is_visible();
  if (!visible || !*visible) {
    if (auto shown = main->show(); !shown) return std::unexpected(shown.error().display());
  }
  if (auto minimized = main->is_minimized(); minimized && *minimized) {
    if (auto restored = main->unminimize(); !restored) return std::unexpected(restored.error().display());
  }
  if (auto focused = main->set_focus(); !focused) return std::unexpected(focused.error().display());
  return {};
}

std::expected<void, std::string> set_position(const AppHandle& app, const std::string& position) {
  const auto corner = corner_index(position);
  if (!corner)
    return std::unexpected(detail::invalid_args(
        "widget_set_position", "position",
        fmt::format("unknown variant `{}`, expected one of `bottom-left`, `bottom-right`, `top-left`, `top-right`",
                    position)));
  auto widget = app.get_window("widget");
  if (!widget) return std::unexpected(std::string("Widget window not found"));
  auto monitor = widget_desktop(app)->primary_monitor();
  if (!monitor) return std::unexpected(monitor.error().display());
  if (!*monitor) return std::unexpected(std::string("No primary monitor found"));
  const std::int32_t w = logical_extent((*monitor)->width, (*monitor)->scale);
  const std::int32_t h = logical_extent((*monitor)->height, (*monitor)->scale);
  const bool right = (*corner & 1) == 1;
  const bool bottom = *corner == kBottomLeft || *corner == kBottomRight;
  const std::int32_t x = right ? std::max(w, 320) - 300 : 20;
  const std::int32_t y = bottom ? std::max(h - 80, 0) : 20;
  if (auto moved = widget->set_position({static_cast<double>(x), static_cast<double>(y)}); !moved)
    return std::unexpected(moved.error().display());
  widget_moved_to(app, widget, x, y);
  announce_widget_corner(app, position);
  return {};
}

}  // namespace

void register_widget_commands(CommandRegistry& registry) {
  registry.add(command(
      "widget_set_position",
      [](std::string position, AppHandle app) -> Task<std::expected<void, std::string>> {
        co_return set_position(app, position);
      },
      arg<std::string>("position"), app_param()));
  registry.add(command(
      "widget_set_custom_position",
      [](std::int32_t x, std::int32_t y, AppHandle app) -> Task<std::expected<void, std::string>> {
        auto widget = app.get_window("widget");
        if (!widget) co_return std::unexpected(std::string("Widget window not found"));
        if (auto moved = widget->set_position({static_cast<double>(x), static_cast<double>(y)}); !moved)
          co_return std::unexpected(moved.error().display());
        widget_moved_to(app, widget, x, y);
        co_return std::expected<void, std::string>{};
      },
      arg<std::int32_t>("x"), arg<std::int32_t>("y"), app_param()));
  registry.add(command(
      "widget_set_dragging",
      [](bool dragging, AppHandle app) -> Task<std::expected<void, std::string>> {
        app.emit("widget-dragging-internal", dragging ? "true" : "false");
        co_return std::expected<void, std::string>{};
      },
      arg<bool>("dragging"), app_param()));
  registry.add(command(
      "widget_set_click_through",
      [](bool enabled, AppHandle app) -> Task<std::expected<void, std::string>> {
        auto widget = app.get_window("widget");
        if (!widget) co_return std::unexpected(std::string("Widget window not found"));
        if (auto set = widget->set_ignore_cursor_events(enabled); !set)
          co_return std::unexpected(set.error().display());
        co_return std::expected<void, std::string>{};
      },
      arg<bool>("enabled"), app_param()));
  registry.add(command(
      "widget_navigate",
      [](std::string route, AppHandle app) -> Task<std::expected<void, std::string>> {
        if (auto focused = focus_main_window(app); !focused) co_return std::unexpected(focused.error());
        if (!app.get_window("main")) co_return std::unexpected(std::string("Main window not found"));
        app.emit("navigate", json_string(route));
        co_return std::expected<void, std::string>{};
      },
      arg<std::string>("route"), app_param()));
  registry.add(command(
      "widget_focus_main",
      [](AppHandle app) -> Task<std::expected<void, std::string>> { co_return focus_main_window(app); }, app_param()));
}

}  // namespace kestrin
