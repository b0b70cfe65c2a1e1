// The backend each program opens: chosen once from the session this process
// runs in, so the router, the reader, the recognizer and the main program
// all see the same windows.
#include "platform/input_activity.hpp"
#include "platform/window_server.hpp"

namespace platform {

std::expected<std::unique_ptr<WindowServer>, WindowServerError> open_window_server() {
  switch (detect_session_kind()) {
    case SessionKind::x11: return open_x11_window_server();
    case SessionKind::wayland: return open_wayland_window_server();
  }
  return std::unexpected(WindowServerError::unavailable);
}

std::expected<std::unique_ptr<InputActivity>, WindowServerError> open_input_activity(
    std::chrono::milliseconds activation_poll) {
  if (detect_session_kind() == SessionKind::wayland) return open_wayland_input_activity(activation_poll);
  return open_x11_input_activity({}, activation_poll);
}

}  // namespace platform
