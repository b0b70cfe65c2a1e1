#pragma once
// Windows, known by label. `Window` is what the rest of the program sees; the
// headless window below keeps the properties in memory, so everything above
// the web view can run and be tested without a display. A windowed backend
// implements the same interface over real windows.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/runtime/config.hpp"
#include "kestrin/runtime/events.hpp"

namespace kestrin {

struct ShellError {
  std::string message;
  [[nodiscard]] const std::string& display() const { return message; }
  friend bool operator==(const ShellError&, const ShellError&) = default;
};

template <class T>
using ShellResult = std::expected<T, ShellError>;

// Moved: the window's outer corner went elsewhere (by the program, the user or
// the window manager); ScaleFactorChanged: it now shows at another scale.
enum class WindowEventKind { Focused, CloseRequested, Destroyed, Moved, ScaleFactorChanged };

// A point in physical pixels (logical pixels times the scale factor).
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  bool focused = false;         // for Focused: gained (true) or lost (false)
  PhysicalPosition position{};  // for Moved: the new outer corner
  double scale_factor = 1.0;    // for ScaleFactorChanged: the new scale
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

// The pointer on a window's own surface: where it entered or moved to
// (logical pixels from the window's corner), or none when it left.
using SurfacePointerHandler = std::function<void(std::optional<LogicalPosition>)>;

class Window {
 public:
  virtual ~Window() = default;

  [[nodiscard]] virtual const std::string& label() const = 0;
  [[nodiscard]] virtual const WindowConfig& config() const = 0;

  virtual ShellResult<void> show() = 0;
  virtual ShellResult<void> hide() = 0;
  virtual ShellResult<void> minimize() = 0;
  virtual ShellResult<void> unminimize() = 0;
  virtual ShellResult<void> maximize() = 0;
  virtual ShellResult<void> unmaximize() = 0;
  // Raises and focuses the window. `event_time` is the display server's time
  // of the user's input that asked for it (0: now); a window manager that
  // prevents focus stealing raises a window asked for by a recent input
  // instead of only flagging it.
  virtual ShellResult<void> set_focus(std::uint32_t event_time = 0) = 0;
  // The launcher's permission to raise this window (a Wayland activation
  // token or an X startup id), used by the next `set_focus`; nothing to do
  // for a window without a screen.
  virtual void set_activation_token(std::string_view) {}
  virtual ShellResult<void> set_position(LogicalPosition position) = 0;
  // Clamped to the window's minimum and maximum size.
  virtual ShellResult<void> set_size(LogicalSize size) = 0;
  virtual ShellResult<void> set_ignore_cursor_events(bool ignore) = 0;
  virtual ShellResult<void> destroy() = 0;
  // Lets the user move the window with the pointer button that is down (a
  // page's drag region); nothing to do for a window without a screen.
  virtual ShellResult<void> start_dragging() { return {}; }

  virtual ShellResult<bool> is_visible() const = 0;
  virtual ShellResult<bool> is_minimized() const = 0;
  virtual ShellResult<bool> is_maximized() const = 0;
  virtual ShellResult<bool> is_focused() const = 0;
  // Geometry in logical pixels (physical pixels divided by the scale factor).
  // Outer: the whole window with its frame; inner: the area the page fills.
  // A window without a frame has both alike.
  virtual ShellResult<LogicalPosition> outer_position() const = 0;
  virtual ShellResult<LogicalPosition> inner_position() const { return outer_position(); }
  virtual ShellResult<LogicalSize> inner_size() const = 0;
  virtual ShellResult<LogicalSize> outer_size() const { return inner_size(); }
  virtual ShellResult<double> scale_factor() const = 0;

  // Reports the pointer entering, moving over and leaving this window's own
  // surface (all a Wayland client may see of the pointer), on the toolkit's
  // thread; false for a window without a screen.
  virtual bool watch_surface_pointer(SurfacePointerHandler) { return false; }
  // The handler of this window's events (one; a later call replaces it).
  virtual void on_window_event(WindowEventHandler handler) = 0;
  // Hands an event to the window's page.
  virtual void deliver(const Event& event) = 0;
};

// Builds the window of a configuration entry; `notify` receives its events.
using WindowFactory =
    std::function<ShellResult<std::shared_ptr<Window>>(const WindowConfig& config, WindowEventHandler notify)>;

// Windows without a display: properties in memory, pages' events recorded.
class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(WindowConfig config, WindowEventHandler notify);

  [[nodiscard]] const std::string& label() const override { return config_.label; }
  [[nodiscard]] const WindowConfig& config() const override { return config_; }

  ShellResult<void> show() override;
  ShellResult<void> hide() override;
  ShellResult<void> minimize() override;
  ShellResult<void> unminimize() override;
  ShellResult<void> maximize() override;
  ShellResult<void> unmaximize() override;
  ShellResult<void> set_focus(std::uint32_t event_time = 0) override;
  ShellResult<void> set_position(LogicalPosition position) override;
  ShellResult<void> set_size(LogicalSize size) override;
  ShellResult<void> set_ignore_cursor_events(bool ignore) override;
  ShellResult<void> destroy() override;

  ShellResult<bool> is_visible() const override;
  ShellResult<bool> is_minimized() const override;
  ShellResult<bool> is_maximized() const override;
  ShellResult<bool> is_focused() const override;
  ShellResult<LogicalPosition> outer_position() const override;
  ShellResult<LogicalSize> inner_size() const override;
  ShellResult<double> scale_factor() const override;

  void on_window_event(WindowEventHandler handler) override;
  void deliver(const Event& event) override;

  // What the page has been sent, in order.
  [[nodiscard]] std::vector<Event> delivered() const;
  [[nodiscard]] bool ignores_cursor_events() const;
  // The event time the last focus request carried (0 before any).
  [[nodiscard]] std::uint32_t focus_event_time() const;
  // The display the window shows on changed its scale: reported like a
  // windowed backend reports it (the new scale, then the corner's new
  // physical position), once per change.
  void change_scale_factor(double scale);

  static WindowFactory factory();

 private:
  ShellResult<void> alive() const;
  void notify(WindowEvent event);

  const WindowConfig config_;
  mutable std::mutex mutex_;
  bool visible_;
  bool minimized_ = false;
  bool maximized_;
  bool focused_ = false;
  std::uint32_t focus_event_time_ = 0;
  bool ignore_cursor_ = false;
  bool destroyed_ = false;
  LogicalPosition position_;
  LogicalSize size_;
  double scale_ = 1.0;
  std::vector<Event> delivered_;
  WindowEventHandler app_notify_;
  WindowEventHandler handler_;
};

}  // namespace kestrin
