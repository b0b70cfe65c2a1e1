// The window server as the capture side sees it: the on-screen windows in
// front-to-back order with their titles and owners, the focused window, window
// and display images, the displays, the pointer, and whether screen images
// may be taken at all. One interface; the X11 backend serves the programs and
// a scripted scene serves tests.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Why the window server could not answer.
enum class WindowServerError {
  unavailable,      // no display server can be reached
  window_gone,      // no such window: never was, or closed before or during the call
  not_viewable,     // the window exists but is not shown, so it has no image
  no_such_display,  // no active display with that id
  connection_lost,  // the connection broke; every later call gives this too
  failed,           // the display server refused the request
  not_offered,      // the session offers no way to take window pictures
  not_allowed,      // the user has not (or no longer) allowed window pictures
};

std::string_view message(WindowServerError error) noexcept;

// A rectangle in root (global screen) coordinates, pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// Stacking layers. Ordinary application windows and their dialogs are on
// layer 0; the desktop lies below, the rest above.
inline constexpr std::int32_t kLayerDesktop = -1;
inline constexpr std::int32_t kLayerNormal = 0;
inline constexpr std::int32_t kLayerFloating = 3;  // utility and tool windows
inline constexpr std::int32_t kLayerDock = 20;
inline constexpr std::int32_t kLayerNotification = 23;
inline constexpr std::int32_t kLayerPopup = 101;  // menus, tooltips, unmanaged pop-ups

// One application window.
struct WindowRecord {
  std::uint64_t id = 0;  // the client window's id (not its frame's)
  std::string title;     // empty when it has none
  std::int32_t pid = 0;  // owning process; 0 when it cannot be told
  std::string app_id;    // the owning application's identity
  std::string app_name;  // the application's name: its window class, else its process name
  std::int32_t layer = kLayerNormal;
  bool on_screen = false;
  ScreenRect bounds;  // the client area in root coordinates
  // A window that serves another rather than holding a document of its own:
  // a dialog, a tool or utility window, a splash screen, or any window its
  // program declared transient for another. Such a window carries the
  // application identity of the window it serves (else of its process's
  // document window), so that blocking an application blocks its dialogs.
  bool transient = false;
  std::uint64_t owner = 0;  // the window it serves, when the backend knows it; else 0
  friend bool operator==(const WindowRecord&, const WindowRecord&) = default;
};

// Whether a window can hold a document of its own: an ordinary application
// window, not a transient one and not a panel, menu or pop-up. Every reader
// of window content asks this one question, whichever backend listed the
// window.
[[nodiscard]] bool holds_document(const WindowRecord& window) noexcept;

struct DisplayRecord {
  std::uint32_t id = 0;  // nonzero, the same for one display as long as the server runs
  std::string name;      // the output's name, e.g. "HDMI-1"
  ScreenRect bounds;
  bool is_main = false;  // the primary display; the first when none is primary
  bool is_builtin = false;
  double scale = 1.0;
  friend bool operator==(const DisplayRecord&, const DisplayRecord&) = default;
};

// Pixels row after row, left to right, four bytes each: red, green, blue,
// alpha. Alpha is 255 for windows without an alpha channel.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const Image&, const Image&) = default;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;

  // The shown application windows, front to back. A window that closes
  // while the list is read is left out.
  [[nodiscard]] virtual std::expected<std::vector<WindowRecord>, WindowServerError> windows() = 0;
  // One window, shown or not.
  [[nodiscard]] virtual std::expected<WindowRecord, WindowServerError> window(std::uint64_t id) = 0;
  // The window that has the keyboard focus (the application window that
  // holds it), or none.
  [[nodiscard]] virtual std::expected<std::optional<std::uint64_t>, WindowServerError> focused_window() = 0;
  // The window's own pixels, also where other windows cover it.
  [[nodiscard]] virtual std::expected<Image, WindowServerError> window_image(std::uint64_t id) = 0;
  // What a display shows.
  [[nodiscard]] virtual std::expected<Image, WindowServerError> display_image(std::uint32_t display_id) = 0;
  // The active displays; the main display is marked.
  [[nodiscard]] virtual std::expected<std::vector<DisplayRecord>, WindowServerError> displays() = 0;
  [[nodiscard]] virtual std::expected<ScreenPoint, WindowServerError> pointer() = 0;
  // Whether a screen image can be taken now, without asking the user: one
  // pixel at the origin.
  [[nodiscard]] virtual bool capture_probe() = 0;
  // How pictures are taken in this session and why, for the log; empty
  // where a backend has only one way.
  [[nodiscard]] virtual std::string picture_way() { return {}; }
  // How this session's pictures are taken, for what the user is told:
  // where a backend has one way, from the display server, when the probe
  // gets a picture.
  enum class PictureSource { display_server, screencopy, portal, none };
  [[nodiscard]] virtual PictureSource picture_source() {
    return capture_probe() ? PictureSource::display_server : PictureSource::none;
  }
  // Asks the user to allow window pictures where this session asks (the
  // desktop's screen sharing), and waits, with no limit, for the answer or
  // until `stop` is requested. Where the session asks nothing: not_asked.
  enum class Consent { granted, declined, not_kept, failed, not_asked };
  virtual Consent ask_picture_consent(std::stop_token /*stop*/) { return Consent::not_asked; }
};

// The kind of desktop session this process runs in.
enum class SessionKind {
  x11,      // an X server shows every window
  wayland,  // a Wayland compositor; X11 programs run through XWayland
};

// From XDG_SESSION_TYPE and WAYLAND_DISPLAY (the environment of this process
// when no values are given).
SessionKind detect_session_kind();
SessionKind detect_session_kind(const char* xdg_session_type, const char* wayland_display);

// The X11 backend on a private connection to `display` ($DISPLAY when empty).
std::expected<std::unique_ptr<WindowServer>, WindowServerError> open_x11_window_server(const std::string& display = {});

// The Wayland backend: windows and focus from the compositor's toplevel list
// where it offers one, else from the accessibility bus; pictures through
// screencopy where offered; XWayland windows through X11 where $DISPLAY is
// reachable.
std::expected<std::unique_ptr<WindowServer>, WindowServerError> open_wayland_window_server();

// The backend that fits the session this process runs in; every program that
// reads windows opens it through here.
std::expected<std::unique_ptr<WindowServer>, WindowServerError> open_window_server();

// A scene kept in memory and changed by the test: windows in front-to-back
// order, images, displays, the focus, the pointer and scripted failures.
class FakeWindowServer final : public WindowServer {
 public:
  struct Window {
    WindowRecord record;
    std::optional<Image> image;  // none: the window is shown but gives no image
  };

  std::expected<std::vector<WindowRecord>, WindowServerError> windows() override;
  std::expected<WindowRecord, WindowServerError> window(std::uint64_t id) override;
  std::expected<std::optional<std::uint64_t>, WindowServerError> focused_window() override;
  std::expected<Image, WindowServerError> window_image(std::uint64_t id) override;
  std::expected<Image, WindowServerError> display_image(std::uint32_t display_id) override;
  std::expected<std::vector<DisplayRecord>, WindowServerError> displays() override;
  std::expected<ScreenPoint, WindowServerError> pointer() override;
  bool capture_probe() override;

  // Puts the window in front of all others (or replaces the window with its id
  // in place).
  void add_window(WindowRecord record, std::optional<Image> image = std::nullopt);
  void remove_window(std::uint64_t id);
  void set_title(std::uint64_t id, std::string title);
  void raise(std::uint64_t id);
  // The window the focus moves to; none clears it. The fake does not check
  // that it exists, so a test can point the focus at a closed window.
  void set_focus(std::optional<std::uint64_t> id);
  void set_displays(std::vector<DisplayRecord> displays, std::map<std::uint32_t, Image> images = {});
  void set_pointer(ScreenPoint point);
  void set_capture_allowed(bool allowed);
  // Every later call fails with `error` until cleared with std::nullopt.
  void fail_with(std::optional<WindowServerError> error);

 private:
  mutable std::mutex mutex_;
  std::vector<Window> windows_;  // front to back
  std::optional<std::uint64_t> focus_;
  std::vector<DisplayRecord> displays_;
  std::map<std::uint32_t, Image> display_images_;
  ScreenPoint pointer_;
  bool capture_allowed_ = true;
  std::optional<WindowServerError> failure_;
};

}  // namespace platform
