#pragma once
// The floating widget: its placement at start and the hover machinery that
// tells its page when the pointer enters or leaves its active box (its
// commands are in `kestrin/widget/commands.hpp`).
//
// The pointer is followed through the desktop's input stream (every motion
// and button of every application); positions are physical pixels, the box
// is tested in logical points (physical divided by the scale factor).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/window.hpp"

namespace kestrin {

// Widget corners: the odd ones are on the right.
inline constexpr int kBottomLeft = 0;
inline constexpr int kBottomRight = 1;
inline constexpr int kTopLeft = 2;
inline constexpr int kTopRight = 3;

// "bottom-left" … "top-right", compared whole and case-sensitively.
std::optional<int> corner_index(std::string_view name);
std::string_view corner_name(int index);

// A display in physical pixels, and its scale factor.
struct MonitorInfo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};
// Physical pixels divided by the scale, truncated and saturated to 32 bits; 0 for no number.
std::int32_t logical_extent(double physical, double scale);
// A scale factor × 1000, truncated and saturated to 32 bits; 0 for a NaN.
std::int32_t scale_times_1000(double scale);

// What the hover machinery shares, each value on its own.
struct HoverState {
  std::atomic<bool> dragging{false};
  std::atomic<bool> right_side{false};
  std::atomic<bool> expanded{false};
  std::atomic<std::uint64_t> collapse_until{0};  // ms since the epoch
  std::atomic<std::int64_t> window_x{0};         // physical
  std::atomic<std::int64_t> window_y{0};
  std::atomic<std::int32_t> scale_1000{1000};
  std::atomic<bool> last_hover{false};
};

// The hit test for one pointer event at (x, y) points: the new hover value
// when it changed (and is to be emitted), none otherwise.
std::optional<bool> probe_widget_hover(HoverState& state, double cursor_x, double cursor_y, std::uint64_t now_ms);

// The widget window's own events: a move stores its new corner (physical),
// a scale change its new scale; the rest is none of the hover's business.
void on_widget_window_event(HoverState& state, const WindowEvent& event);

// Milliseconds since the epoch; 0 for a clock before it.
std::uint64_t now_millis();

// The desktop the widget lives on, managed as application state; tests give
// their own.
struct WidgetDesktop {
  static constexpr std::string_view state_name = "WidgetDesktop";
  std::shared_ptr<HoverState> hover = std::make_shared<HoverState>();
  // The primary display; none when there is none.
  std::function<ShellResult<std::optional<MonitorInfo>>()> primary_monitor;
  // The display that holds a physical point; none when none does.
  std::function<ShellResult<std::optional<MonitorInfo>>(std::int64_t x, std::int64_t y)> monitor_at;
  // Starts the pointer watch: every pointer event's position (physical) to
  // the callback, from a thread of the watch's own. False when the desktop
  // gives no input stream.
  std::function<bool(std::function<void(std::int32_t x, std::int32_t y)>)> watch_pointer;
  // Where the desktop shows the pointer only over the program's own windows
  // (Wayland): the watch is the widget's own surface, and its positions are
  // given as if seen from the screen (the window's stored corner plus the
  // point in it), so the same hit test decides. Used instead of
  // `watch_pointer` when set.
  std::function<bool(const std::shared_ptr<Window>& widget, std::function<void(std::int32_t x, std::int32_t y)>)>
      watch_surface_pointer;
};

// The desktop of a Wayland session: displays as the toolkit lists them
// (logical geometry and scale, the primary one first), the pointer from the
// widget's own surface. No X11 call.
std::shared_ptr<WidgetDesktop> surface_widget_desktop(std::function<std::vector<MonitorInfo>()> monitors);

// The desktop of this session (X11 displays and input); unusable parts answer none or false.
std::shared_ptr<WidgetDesktop> x11_widget_desktop();

// The managed desktop, else this session's X11 one.
std::shared_ptr<WidgetDesktop> widget_desktop(const AppHandle& app);

// The widget was moved to (x, y) logical pixels: the hover box follows.
void widget_moved_to(const AppHandle& app, const std::shared_ptr<Window>& widget, double x, double y);

// Tells the pages and the hover machinery the widget's corner by name
// ("widget-position", "widget-position-internal").
void announce_widget_corner(const AppHandle& app, std::string_view name);

// The hover machinery's listeners, the widget's position and scale, and the
// pointer watch (placement's last step).
void setup_widget_listeners(const AppHandle& app, const std::shared_ptr<Window>& widget, int corner);

// Places, shows and starts the widget as the preferences say.
void place_widget(const AppHandle& app, const std::filesystem::path& preferences);

}  // namespace kestrin
