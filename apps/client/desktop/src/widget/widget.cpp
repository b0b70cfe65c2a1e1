#include "kestrin/widget/widget.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "kestrin/runtime/log.hpp"
#include "kestrin/storage/preferences.hpp"
#include "platform/input_activity.hpp"
#include "platform/window_server.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace {

namespace json = support::json;
namespace log = support::log;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 4> kCornerNames = {"bottom-left", "bottom-right", "top-left", "top-right"};

// The active box, in points.
constexpr double kExpandedWidth = 280.0;
constexpr double kCollapsedWidth = 40.0;
constexpr double kBoxHeight = 40.0;
constexpr double kRightOffset = 240.0;
constexpr std::uint64_t kHoverLock = 2000;
constexpr auto kDragSampling = 16ms;

// The widget's frame corner in physical pixels, and its scale.
void read_geometry(const std::shared_ptr<Window>& widget, HoverState& hover, bool with_scale) {
  auto scale = widget->scale_factor();
  if (with_scale && scale) hover.scale_1000.store(scale_times_1000(*scale));
  auto at = widget->outer_position();
  if (!at) return;
  const double s = scale ? *scale : 1.0;
  hover.window_x.store(static_cast<std::int64_t>(std::llround(at->x * s)));
  hover.window_y.store(static_cast<std::int64_t>(std::llround(at->y * s)));
}

void follow_widget_drag(std::weak_ptr<Window> weak, std::shared_ptr<HoverState> hover) {
  while (hover->dragging.load()) {
    auto widget = weak.lock();
    if (!widget) return;
    read_geometry(widget, *hover, false);
    std::this_thread::sleep_for(kDragSampling);
  }
  if (auto widget = weak.lock()) read_geometry(widget, *hover, false);
}

std::optional<std::int64_t> integer(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto* i = v->if_i64()) return *i;
  if (auto* u = v->if_u64(); u != nullptr && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<WidgetDesktop> widget_desktop(const AppHandle& app) {
  if (auto managed = app.state<WidgetDesktop>()) return managed;
  static const std::shared_ptr<WidgetDesktop> fallback = x11_widget_desktop();
  return fallback;
}

void widget_moved_to(const AppHandle& app, const std::shared_ptr<Window>& widget, double x, double y) {
  auto desktop = widget_desktop(app);
  auto scale = widget->scale_factor();
  const double s = scale ? *scale : 1.0;
  desktop->hover->window_x.store(static_cast<std::int64_t>(std::llround(x * s)));
  desktop->hover->window_y.store(static_cast<std::int64_t>(std::llround(y * s)));
}

void announce_widget_corner(const AppHandle& app, std::string_view name) {
  app.emit("widget-position", json_string(name));
  app.emit("widget-position-internal", json_string(name));
}

std::optional<int> corner_index(std::string_view name) {
  for (std::size_t i = 0; i < kCornerNames.size(); ++i)
    if (kCornerNames[i] == name) return static_cast<int>(i);
  return std::nullopt;
}

std::string_view corner_name(int index) {
  return kCornerNames[static_cast<std::size_t>(index) & 3u];
}

std::int32_t logical_extent(double physical, double scale) {
  const double v = physical / scale;
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::int32_t scale_times_1000(double scale) {
  return logical_extent(scale * 1000.0, 1.0);
}

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::optional<bool> probe_widget_hover(HoverState& state, double cursor_x, double cursor_y, std::uint64_t now_ms) {
  if (state.dragging.load()) return std::nullopt;
  if (now_ms < state.collapse_until.load()) return std::nullopt;
  const double scale = static_cast<double>(state.scale_1000.load()) / 1000.0;
  double left = static_cast<double>(state.window_x.load()) / scale;
  const double top = static_cast<double>(state.window_y.load()) / scale;
  const bool expanded = state.expanded.load();
  if (state.right_side.load() && !expanded) left += kRightOffset;
  const double width = expanded ? kExpandedWidth : kCollapsedWidth;
  const bool inside = cursor_x >= left && cursor_x < left + width && cursor_y >= top && cursor_y < top + kBoxHeight;
  if (inside == state.last_hover.load()) return std::nullopt;
  state.last_hover.store(inside);
  state.expanded.store(inside);
  return inside;
}

void on_widget_window_event(HoverState& state, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::Moved:
      state.window_x.store(event.position.x);
      state.window_y.store(event.position.y);
      break;
    case WindowEventKind::ScaleFactorChanged: state.scale_1000.store(scale_times_1000(event.scale_factor)); break;
    default: break;
  }
}

std::shared_ptr<WidgetDesktop> x11_widget_desktop() {
  auto desktop = std::make_shared<WidgetDesktop>();
  auto displays = [] { return platform::open_x11_window_server(); };
  auto to_info = [](const platform::DisplayRecord& d) {
    return MonitorInfo{d.bounds.x, d.bounds.y, d.bounds.width, d.bounds.height, d.scale};
  };
  desktop->primary_monitor = [displays, to_info]() -> ShellResult<std::optional<MonitorInfo>> {
    auto server = displays();
    if (!server) return std::unexpected(ShellError{std::string(platform::message(server.error()))});
    auto list = (*server)->displays();
    if (!list) return std::unexpected(ShellError{std::string(platform::message(list.error()))});
    for (const auto& d : *list)
      if (d.is_main) return std::optional<MonitorInfo>(to_info(d));
    return std::optional<MonitorInfo>{};
  };
  desktop->monitor_at = [displays, to_info](std::int64_t x, std::int64_t y) -> ShellResult<std::optional<MonitorInfo>> {
    auto server = displays();
    if (!server) return std::unexpected(ShellError{std::string(platform::message(server.error()))});
    auto list = (*server)->displays();
    if (!list) return std::unexpected(ShellError{std::string(platform::message(list.error()))});
    for (const auto& d : *list)
      if (x >= d.bounds.x && x < d.bounds.x + static_cast<std::int64_t>(d.bounds.width) && y >= d.bounds.y &&
          y < d.bounds.y + static_cast<std::int64_t>(d.bounds.height))
        return std::optional<MonitorInfo>(to_info(d));
    return std::optional<MonitorInfo>{};
  };
  desktop->watch_pointer = [](std::function<void(std::int32_t, std::int32_t)> on_pointer) {
    auto input = platform::open_x11_input_activity();
    if (!input) return false;
    // Kept for the rest of the process, like the watch itself.
    static std::mutex hold;
    static std::vector<std::unique_ptr<platform::InputActivity>> kept;
    (*input)->set_input_listener([on_pointer = std::move(on_pointer)](const platform::InputEvent& e) {
      // Pointer motion, button presses and modifier changes; nothing else moves the pointer.
      if (e.kind == platform::InputKind::scroll) return;
      on_pointer(e.position.x, e.position.y);
    });
    std::lock_guard lock(hold);
    kept.push_back(std::move(*input));
    return true;
  };
  return desktop;
}

std::shared_ptr<WidgetDesktop> surface_widget_desktop(std::function<std::vector<MonitorInfo>()> monitors) {
  auto desktop = std::make_shared<WidgetDesktop>();
  // The primary display comes first in the list.
  desktop->primary_monitor = [monitors]() -> ShellResult<std::optional<MonitorInfo>> {
    auto list = monitors();
    if (list.empty()) return std::optional<MonitorInfo>{};
    return std::optional<MonitorInfo>(list.front());
  };
  desktop->monitor_at = [monitors](std::int64_t x, std::int64_t y) -> ShellResult<std::optional<MonitorInfo>> {
    for (const auto& d : monitors())
      if (x >= d.x && x < d.x + static_cast<std::int64_t>(d.width) && y >= d.y &&
          y < d.y + static_cast<std::int64_t>(d.height))
        return std::optional<MonitorInfo>(d);
    return std::optional<MonitorInfo>{};
  };
  desktop->watch_pointer = [](std::function<void(std::int32_t, std::int32_t)>) { return false; };
  std::weak_ptr<HoverState> weak_hover = desktop->hover;
  desktop->watch_surface_pointer = [weak_hover](const std::shared_ptr<Window>& widget,
                                                std::function<void(std::int32_t, std::int32_t)> on_pointer) {
    return widget->watch_surface_pointer(
        [weak_hover, on_pointer = std::move(on_pointer)](std::optional<LogicalPosition> at) {
          auto hover = weak_hover.lock();
          if (!hover) return;
          const double scale = static_cast<double>(hover->scale_1000.load()) / 1000.0;
          const std::int64_t x = hover->window_x.load();
          const std::int64_t y = hover->window_y.load();
          // Left: a point no box holds.
          if (!at) {
            on_pointer(static_cast<std::int32_t>(x - 1'000'000), static_cast<std::int32_t>(y - 1'000'000));
            return;
          }
          on_pointer(static_cast<std::int32_t>(x + std::llround(at->x * scale)),
                     static_cast<std::int32_t>(y + std::llround(at->y * scale)));
        });
  };
  return desktop;
}

void setup_widget_listeners(const AppHandle& app, const std::shared_ptr<Window>& widget, int corner) {
  auto desktop = widget_desktop(app);
  std::shared_ptr<HoverState> hover = desktop->hover;
  hover->right_side.store((corner & 1) == 1);

  app.events().listen("widget-position-internal", [hover](const Event& e) {
    hover->right_side.store(e.payload.find("right") != std::string::npos);
    hover->expanded.store(false);
    hover->last_hover.store(false);
  });
  read_geometry(widget, *hover, true);
  // Wherever the window goes and whatever scale it takes, the box follows.
  widget->on_window_event([hover](const WindowEvent& e) { on_widget_window_event(*hover, e); });
  std::weak_ptr<Window> weak = widget;
  app.events().listen("widget-dragging-internal", [hover, weak](const Event& e) {
    const bool dragging = e.payload.find("true") != std::string::npos;
    hover->dragging.store(dragging);
    if (dragging) std::thread(follow_widget_drag, weak, hover).detach();
  });
  app.events().listen("widget-collapse", [hover, app](const Event&) {
    const std::uint64_t until = now_millis() + kHoverLock;
    // The hover loop's trace, only with debug lines on.
    const bool trace = log::debug_enabled();
    if (trace)
      log::writef(kestrin::channel::widget_collapse, "macOS hover loop: collapse_until set to now+2000 ({})", until);
    hover->collapse_until.store(until);
    hover->expanded.store(false);
    hover->last_hover.store(false);
    app.emit("widget-hover", "false");
    if (trace) log::write(kestrin::channel::widget_collapse, "macOS hover loop: emitted widget-hover:false");
  });
  // Without an input stream the listeners stay and no hover is reported.
  auto on_pointer = [hover, app](std::int32_t x, std::int32_t y) {
    const double scale = static_cast<double>(hover->scale_1000.load()) / 1000.0;
    if (auto changed = probe_widget_hover(*hover, x / scale, y / scale, now_millis()))
      app.emit("widget-hover", *changed ? "true" : "false");
  };
  if (desktop->watch_surface_pointer) (void)desktop->watch_surface_pointer(widget, std::move(on_pointer));
  else (void)desktop->watch_pointer(std::move(on_pointer));
}

void place_widget(const AppHandle& app, const std::filesystem::path& preferences) {
  const PreferencesStore prefs(preferences);
  int corner = kBottomLeft;
  if (auto value = prefs.get("widgetPosition"); value && value->if_string()) {
    const std::string& name = *value->if_string();
    if (name == "bottom-right" || name == "top-left" || name == "top-right") corner = *corner_index(name);
  }
  auto widget = app.get_window("widget");
  if (!widget) return;
  auto desktop = widget_desktop(app);

  std::optional<std::pair<std::int64_t, std::int64_t>> custom;
  if (auto value = prefs.get("widgetCustomPosition")) {
    auto x = integer(value->find("x"));
    auto y = integer(value->find("y"));
    if (value->is_object() && x && y) custom.emplace(*x, *y);
  }
  if (custom) {
    const auto x = static_cast<std::int32_t>(custom->first);
    const auto y = static_cast<std::int32_t>(custom->second);
    (void)widget->set_position({static_cast<double>(x), static_cast<double>(y)});
    auto scale = widget->scale_factor();
    const double s = scale ? *scale : 1.0;
    auto monitor = desktop->monitor_at(std::llround(x * s), std::llround(y * s));
    if (monitor && *monitor) {
      const std::int32_t half = logical_extent((*monitor)->width, (*monitor)->scale) / 2;
      announce_widget_corner(app, x > half ? "bottom-right" : "bottom-left");
    }
  } else {
    if (auto monitor = desktop->primary_monitor(); monitor && *monitor) {
      const std::int32_t w = std::max(logical_extent((*monitor)->width, (*monitor)->scale), 320);
      const std::int32_t h = std::max(logical_extent((*monitor)->height, (*monitor)->scale), 130);
      const bool right = (corner & 1) == 1;
      const bool bottom = corner == kBottomLeft || corner == kBottomRight;
      (void)widget->set_position(
          {static_cast<double>(right ? w - 300 : 20), static_cast<double>(bottom ? h - 90 : 20)});
    }
    announce_widget_corner(app, corner_name(corner));
  }
  (void)widget->set_ignore_cursor_events(false);
  (void)widget->show();
  setup_widget_listeners(app, widget, corner);
}

}  // namespace kestrin
