// What every backend of the window server shares: error texts, the session
// kind, the scripted scene and the counting of input activity.
#include "platform/window_server.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/input_activity.hpp"

namespace platform {

std::string_view message(WindowServerError error) noexcept {
  switch (error) {
    case WindowServerError::unavailable: return "no display server can be reached";
    case WindowServerError::window_gone: return "the window no longer exists";
    case WindowServerError::not_viewable: return "the window is not shown";
    case WindowServerError::no_such_display: return "no active display has that id";
    case WindowServerError::connection_lost: return "the connection to the display server was lost";
    case WindowServerError::failed: return "the display server refused the request";
    case WindowServerError::not_offered: return "window pictures are not available in this session";
    case WindowServerError::not_allowed:
      return "screen capture is not allowed yet: share your screen when Kestrin asks (its permission step, or "
             "Settings, Privacy & Security)";
  }
  return "unknown window server error";
}

bool holds_document(const WindowRecord& window) noexcept {
  return window.layer == kLayerNormal && !window.transient;
}

SessionKind detect_session_kind(const char* xdg_session_type, const char* wayland_display) {
  if (xdg_session_type != nullptr && std::string_view(xdg_session_type) == "wayland") return SessionKind::wayland;
  if (wayland_display != nullptr && *wayland_display != '\0') return SessionKind::wayland;
  return SessionKind::x11;
}

SessionKind detect_session_kind() {
  return detect_session_kind(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

// --- FakeWindowServer --------------------------------------------------------

std::expected<std::vector<WindowRecord>, WindowServerError> FakeWindowServer::windows() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  std::vector<WindowRecord> out;
  for (const auto& w : windows_)
    if (w.record.on_screen) out.push_back(w.record);
  return out;
}

std::expected<WindowRecord, WindowServerError> FakeWindowServer::window(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  for (const auto& w : windows_)
    if (w.record.id == id) return w.record;
  return std::unexpected(WindowServerError::window_gone);
}

std::expected<std::optional<std::uint64_t>, WindowServerError> FakeWindowServer::focused_window() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return focus_;
}

std::expected<Image, WindowServerError> FakeWindowServer::window_image(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  for (const auto& w : windows_) {
    if (w.record.id != id) continue;
    if (!w.record.on_screen) return std::unexpected(WindowServerError::not_viewable);
    if (!w.image) return std::unexpected(WindowServerError::failed);
    return *w.image;
  }
  return std::unexpected(WindowServerError::window_gone);
}

std::expected<Image, WindowServerError> FakeWindowServer::display_image(std::uint32_t display_id) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  const bool known =
      std::any_of(displays_.begin(), displays_.end(), [&](const DisplayRecord& d) { return d.id == display_id; });
  if (!known) return std::unexpected(WindowServerError::no_such_display);
  const auto it = display_images_.find(display_id);
  if (it == display_images_.end()) return std::unexpected(WindowServerError::failed);
  return it->second;
}

std::expected<std::vector<DisplayRecord>, WindowServerError> FakeWindowServer::displays() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return displays_;
}

std::expected<ScreenPoint, WindowServerError> FakeWindowServer::pointer() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return pointer_;
}

bool FakeWindowServer::capture_probe() {
  std::lock_guard lock(mutex_);
  return !failure_ && capture_allowed_;
}

void FakeWindowServer::add_window(WindowRecord record, std::optional<Image> image) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_) {
    if (w.record.id == record.id) {
      w = Window{std::move(record), std::move(image)};
      return;
    }
  }
  windows_.insert(windows_.begin(), Window{std::move(record), std::move(image)});
}

void FakeWindowServer::remove_window(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [&](const Window& w) { return w.record.id == id; });
}

void FakeWindowServer::set_title(std::uint64_t id, std::string title) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_)
    if (w.record.id == id) {
      w.record.title = std::move(title);
      return;
    }
}

void FakeWindowServer::raise(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.record.id == id; });
  if (it != windows_.end()) std::rotate(windows_.begin(), it, it + 1);
}

void FakeWindowServer::set_focus(std::optional<std::uint64_t> id) {
  std::lock_guard lock(mutex_);
  focus_ = id;
}

void FakeWindowServer::set_displays(std::vector<DisplayRecord> displays, std::map<std::uint32_t, Image> images) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
  display_images_ = std::move(images);
}

void FakeWindowServer::set_pointer(ScreenPoint point) {
  std::lock_guard lock(mutex_);
  pointer_ = point;
}

void FakeWindowServer::set_capture_allowed(bool allowed) {
  std::lock_guard lock(mutex_);
  capture_allowed_ = allowed;
}

void FakeWindowServer::fail_with(std::optional<WindowServerError> error) {
  std::lock_guard lock(mutex_);
  failure_ = error;
}

// --- InputActivityBase -------------------------------------------------------

ActivitySnapshot InputActivityBase::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

void InputActivityBase::set_input_listener(InputListener listener) {
  {
    std::lock_guard lock(mutex_);
    input_listener_ = listener ? std::make_shared<InputListener>(std::move(listener)) : nullptr;
  }
  wait_for_listeners();
}

void InputActivityBase::set_activation_listener(ActivationListener listener) {
  {
    std::lock_guard lock(mutex_);
    activation_listener_ = listener ? std::make_shared<ActivationListener>(std::move(listener)) : nullptr;
  }
  wait_for_listeners();
}

void InputActivityBase::wait_for_listeners() {
  // From inside a listener the call under way is the caller's own.
  if (dispatching_.load() == std::this_thread::get_id()) return;
  std::lock_guard barrier(dispatch_mutex_);
}

bool InputActivityBase::wants_input_events() const {
  std::lock_guard lock(mutex_);
  return input_listener_ != nullptr;
}

void InputActivityBase::deliver(const InputEvent& event) {
  // The listener is read under the dispatch lock, so a replacement that has
  // passed its barrier is never followed by a call of the old one.
  std::lock_guard dispatch(dispatch_mutex_);
  std::shared_ptr<InputListener> listener;
  {
    std::lock_guard lock(mutex_);
    const auto kind = static_cast<std::size_t>(event.kind);
    ++snapshot_.counts[kind];
    snapshot_.last[kind] = event.time;
    if (event.kind == InputKind::button_press && event.detail == kButtonLeft) snapshot_.last_left_press = event.time;
    listener = input_listener_;
  }
  if (!listener) return;
  dispatching_.store(std::this_thread::get_id());
  (*listener)(event);
  dispatching_.store(std::thread::id{});
}

void InputActivityBase::application_seen(const std::optional<Activation>& now) {
  if (!application_known_) {
    application_known_ = true;
    last_application_ = now;
    return;
  }
  // Focus on no window (between two windows, or on the desktop) is no
  // activation; the next window that takes it is compared with the last one.
  if (!now) return;
  const bool same = last_application_ && last_application_->pid == now->pid && last_application_->app_id == now->app_id;
  last_application_ = now;
  if (!same) deliver(*now);
}

void InputActivityBase::deliver(const Activation& activation) {
  std::lock_guard dispatch(dispatch_mutex_);
  std::shared_ptr<ActivationListener> listener;
  {
    std::lock_guard lock(mutex_);
    listener = activation_listener_;
  }
  if (!listener) return;
  dispatching_.store(std::this_thread::get_id());
  (*listener)(activation);
  dispatching_.store(std::thread::id{});
}

}  // namespace platform
