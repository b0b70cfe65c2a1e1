#include "kestrin/runtime/window.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace kestrin {

namespace {

PhysicalPosition physical(LogicalPosition at, double scale) {
  return {static_cast<std::int32_t>(std::lround(at.x * scale)), static_cast<std::int32_t>(std::lround(at.y * scale))};
}

}  // namespace

HeadlessWindow::HeadlessWindow(WindowConfig config, WindowEventHandler notify)
    : config_(std::move(config)),
      visible_(config_.visible),
      maximized_(config_.maximized),
      position_{config_.x.value_or(0), config_.y.value_or(0)},
      size_{config_.width, config_.height},
      app_notify_(std::move(notify)) {
  // A window created visible and focusable takes the focus, as a desktop does.
  focused_ = visible_ && config_.focus && config_.focusable;
}

WindowFactory HeadlessWindow::factory() {
  return [](const WindowConfig& config, WindowEventHandler notify) -> ShellResult<std::shared_ptr<Window>> {
    return std::make_shared<HeadlessWindow>(config, std::move(notify));
  };
}

ShellResult<void> HeadlessWindow::alive() const {
  if (destroyed_) return std::unexpected(ShellError{"window " + config_.label + " was destroyed"});
  return {};
}

void HeadlessWindow::notify(WindowEvent event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) handler(event);
  if (app_notify_) app_notify_(event);
}

ShellResult<void> HeadlessWindow::show() {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return ok;
  visible_ = true;
  return {};
}

ShellResult<void> HeadlessWindow::hide() {
  bool lost_focus = false;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = alive(); !ok) return ok;
    visible_ = false;
    lost_focus = std::exchange(focused_, false);
  }
  if (lost_focus) notify({config_.label, WindowEventKind::Focused, false});
  return {};
}

ShellResult<void> HeadlessWindow::minimize() {
  bool lost_focus = false;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = alive(); !ok) return ok;
    minimized_ = true;
    lost_focus = std::exchange(focused_, false);
  }
  if (lost_focus) notify({config_.label, WindowEventKind::Focused, false});
  return {};
}

ShellResult<void> HeadlessWindow::unminimize() {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return ok;
  minimized_ = false;
  return {};
}

ShellResult<void> HeadlessWindow::maximize() {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return ok;
  maximized_ = true;
  return {};
}

ShellResult<void> HeadlessWindow::unmaximize() {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return ok;
  maximized_ = false;
  return {};
}

ShellResult<void> HeadlessWindow::set_focus(std::uint32_t event_time) {
  bool gained = false;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = alive(); !ok) return ok;
    if (!config_.focusable) return {};
    focus_event_time_ = event_time;
    gained = !std::exchange(focused_, true);
  }
  if (gained) notify({config_.label, WindowEventKind::Focused, true});
  return {};
}

ShellResult<void> HeadlessWindow::set_position(LogicalPosition position) {
  std::optional<PhysicalPosition> moved;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = alive(); !ok) return ok;
    const PhysicalPosition before = physical(position_, scale_);
    position_ = position;
    if (const PhysicalPosition after = physical(position_, scale_); after != before) moved = after;
  }
  if (moved) notify({.label = config_.label, .kind = WindowEventKind::Moved, .position = *moved});
  return {};
}

void HeadlessWindow::change_scale_factor(double scale) {
  std::optional<PhysicalPosition> moved;
  {
    std::lock_guard lock(mutex_);
    if (destroyed_ || scale == scale_) return;
    const PhysicalPosition before = physical(position_, scale_);
    scale_ = scale;
    if (const PhysicalPosition after = physical(position_, scale_); after != before) moved = after;
  }
  notify({.label = config_.label, .kind = WindowEventKind::ScaleFactorChanged, .scale_factor = scale});
  // The same logical corner lies elsewhere in physical pixels.
  if (moved) notify({.label = config_.label, .kind = WindowEventKind::Moved, .position = *moved});
}

ShellResult<void> HeadlessWindow::set_size(LogicalSize size) {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return ok;
  if (config_.min_width) size.width = std::max(size.width, *config_.min_width);
  if (config_.min_height) size.height = std::max(size.height, *config_.min_height);
  if (config_.max_width) size.width = std::min(size.width, *config_.max_width);
  if (config_.max_height) size.height = std::min(size.height, *config_.max_height);
  size_ = size;
  return {};
}

ShellResult<void> HeadlessWindow::set_ignore_cursor_events(bool ignore) {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return ok;
  ignore_cursor_ = ignore;
  return {};
}

ShellResult<void> HeadlessWindow::destroy() {
  {
    std::lock_guard lock(mutex_);
    if (auto ok = alive(); !ok) return ok;
    destroyed_ = true;
    visible_ = false;
    focused_ = false;
  }
  notify({config_.label, WindowEventKind::Destroyed, false});
  return {};
}

ShellResult<bool> HeadlessWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return visible_;
}

ShellResult<bool> HeadlessWindow::is_minimized() const {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return minimized_;
}

ShellResult<bool> HeadlessWindow::is_maximized() const {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return maximized_;
}

ShellResult<bool> HeadlessWindow::is_focused() const {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return focused_;
}

ShellResult<LogicalPosition> HeadlessWindow::outer_position() const {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return position_;
}

ShellResult<LogicalSize> HeadlessWindow::inner_size() const {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return size_;
}

ShellResult<double> HeadlessWindow::scale_factor() const {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return scale_;
}

void HeadlessWindow::on_window_event(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HeadlessWindow::deliver(const Event& event) {
  std::lock_guard lock(mutex_);
  if (!destroyed_) delivered_.push_back(event);
}

std::vector<Event> HeadlessWindow::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::uint32_t HeadlessWindow::focus_event_time() const {
  std::lock_guard lock(mutex_);
  return focus_event_time_;
}

bool HeadlessWindow::ignores_cursor_events() const {
  std::lock_guard lock(mutex_);
  return ignore_cursor_;
}

}  // namespace kestrin
