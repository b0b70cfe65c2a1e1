// Global shortcuts on X11: a passive key grab on every root window for the
// shortcut's key code and modifiers, on a connection of our own, with a thread
// that reads the key events of that connection.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/global_hotkeys.hpp"

namespace platform {

namespace {

// Errors of requests reach Xlib's one process-wide handler, asynchronously.
// While one of our request sequences runs, errors of our connection are
// recorded here; errors of any other connection (the toolkit's own) go on to
// the handler that was in place before.
std::mutex g_trap_mutex;
Display* g_trap_display = nullptr;
unsigned char g_trap_error = 0;
XErrorHandler g_previous_handler = nullptr;

int trap_error(Display* display, XErrorEvent* error) {
  if (display == g_trap_display) {
    if (g_trap_error == 0) g_trap_error = error->error_code;
    return 0;
  }
  return g_previous_handler != nullptr ? g_previous_handler(display, error) : 0;
}

// Sends `requests`, waits until the server has handled them and answers the
// first error code they caused (0 when none).
template <class F>
unsigned char with_error_trap(Display* display, F&& requests) {
  std::lock_guard lock(g_trap_mutex);
  g_trap_display = display;
  g_trap_error = 0;
  g_previous_handler = XSetErrorHandler(trap_error);
  requests();
  XSync(display, False);
  XSetErrorHandler(g_previous_handler);
  g_trap_display = nullptr;
  return g_trap_error;
}

constexpr unsigned kRelevantMask = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

unsigned x_mask(std::uint8_t modifiers) {
  unsigned mask = 0;
  if ((modifiers & kControl) != 0) mask |= ControlMask;
  if ((modifiers & kShift) != 0) mask |= ShiftMask;
  if ((modifiers & kAlt) != 0) mask |= Mod1Mask;
  if ((modifiers & kSuper) != 0) mask |= Mod4Mask;
  return mask;
}

// The modifier bit that Num Lock sets on this server (0 when it has none).
unsigned num_lock_mask(Display* display) {
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  if (num_lock == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  for (int mod = 0; mod < 8 && mask == 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) {
        mask = 1u << mod;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

class X11GlobalHotkeys final : public GlobalHotkeys {
 public:
  [[nodiscard]] HotkeyPath path() const override { return HotkeyPath::display_grab; }
  X11GlobalHotkeys(Display* display, int wake_fd)
      : display_(display), wake_fd_(wake_fd), num_lock_mask_(num_lock_mask(display)) {
    // Without it a held key repeats as release-press pairs, each of which
    // would look like a new press of the shortcut.
    XkbSetDetectableAutoRepeat(display_, True, nullptr);
    thread_ = std::thread([this] { run(); });
  }

  ~X11GlobalHotkeys() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(mutex_);
      with_error_trap(display_, [this] {
        for (const auto& [accelerator, grab] : grabs_) ungrab_requests(grab.keycode, grab.mask);
      });
      grabs_.clear();
    }
    XCloseDisplay(display_);
    ::close(wake_fd_);
  }

  X11GlobalHotkeys(const X11GlobalHotkeys&) = delete;
  X11GlobalHotkeys& operator=(const X11GlobalHotkeys&) = delete;

  std::expected<void, HotkeyError> register_hotkey(const Accelerator& accelerator, HotkeyHandler handler) override {
    {
      std::lock_guard lock(mutex_);
      if (grabs_.contains(accelerator))
        return std::unexpected(HotkeyError{HotkeyError::Kind::already_registered, accelerator.text()});
      const KeyCode keycode = XKeysymToKeycode(display_, static_cast<KeySym>(accelerator.keysym));
      if (keycode == 0)
        return std::unexpected(
            HotkeyError{HotkeyError::Kind::failed, fmt::format("no key '{}' on this keyboard", accelerator.key)});
      const unsigned mask = x_mask(accelerator.modifiers);
      const unsigned char error = with_error_trap(display_, [&] {
        for (const unsigned variant : variants(mask)) {
          for (int screen = 0; screen < ScreenCount(display_); ++screen)
            XGrabKey(display_, keycode, variant, RootWindow(display_, screen), False, GrabModeAsync, GrabModeAsync);
        }
      });
      if (error != 0) {
        // Some variants may have been granted before the refusal: give them back.
        with_error_trap(display_, [&] { ungrab_requests(keycode, mask); });
        if (error == BadAccess) return std::unexpected(HotkeyError{HotkeyError::Kind::refused, accelerator.text()});
        return std::unexpected(HotkeyError{HotkeyError::Kind::failed, error_text(error)});
      }
      grabs_.emplace(accelerator, Grab{keycode, mask, std::make_shared<HotkeyHandler>(std::move(handler)), false});
    }
    // XSync may have queued events that the thread's poll would not see.
    wake();
    return {};
  }

  std::expected<void, HotkeyError> unregister(const Accelerator& accelerator) override {
    {
      std::lock_guard lock(mutex_);
      const auto it = grabs_.find(accelerator);
      if (it == grabs_.end())
        return std::unexpected(HotkeyError{HotkeyError::Kind::not_registered, accelerator.text()});
      const unsigned char error =
          with_error_trap(display_, [&] { ungrab_requests(it->second.keycode, it->second.mask); });
      grabs_.erase(it);
      if (error != 0) return std::unexpected(HotkeyError{HotkeyError::Kind::failed, error_text(error)});
    }
    wake();
    return {};
  }

  std::expected<void, HotkeyError> unregister_all() override {
    unsigned char error = 0;
    {
      std::lock_guard lock(mutex_);
      error = with_error_trap(display_, [this] {
        for (const auto& [accelerator, grab] : grabs_) ungrab_requests(grab.keycode, grab.mask);
      });
      grabs_.clear();
    }
    wake();
    if (error != 0) return std::unexpected(HotkeyError{HotkeyError::Kind::failed, error_text(error)});
    return {};
  }

  [[nodiscard]] bool is_registered(const Accelerator& accelerator) const override {
    std::lock_guard lock(mutex_);
    return grabs_.contains(accelerator);
  }

 private:
  struct Grab {
    KeyCode keycode;
    unsigned mask;
    std::shared_ptr<HotkeyHandler> handler;
    bool down;
  };

  // The shortcut's mask with and without Caps Lock and Num Lock: the server
  // matches a grab's modifiers exactly, and either lock may be on.
  [[nodiscard]] std::vector<unsigned> variants(unsigned mask) const {
    std::vector<unsigned> out{mask, mask | LockMask};
    if (num_lock_mask_ != 0 && num_lock_mask_ != LockMask) {
      out.push_back(mask | num_lock_mask_);
      out.push_back(mask | LockMask | num_lock_mask_);
    }
    return out;
  }

  // Under mutex_ and an error trap.
  void ungrab_requests(KeyCode keycode, unsigned mask) {
    for (const unsigned variant : variants(mask)) {
      for (int screen = 0; screen < ScreenCount(display_); ++screen)
        XUngrabKey(display_, keycode, variant, RootWindow(display_, screen));
    }
  }

  std::string error_text(unsigned char code) {
    char text[256] = {};
    XGetErrorText(display_, code, text, sizeof text);
    return fmt::format("X error {} ({})", static_cast<int>(code), text);
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    while (true) {
      std::vector<std::tuple<std::shared_ptr<HotkeyHandler>, Accelerator, HotkeyState, HotkeyTime>> fired;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        while (XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          if (event.type != KeyPress && event.type != KeyRelease) continue;
          const XKeyEvent& key = event.xkey;
          for (auto& [accelerator, grab] : grabs_) {
            if (grab.keycode != key.keycode) continue;
            if (event.type == KeyPress) {
              if ((key.state & kRelevantMask) != grab.mask || grab.down) continue;
              grab.down = true;
              fired.emplace_back(grab.handler, accelerator, HotkeyState::pressed, static_cast<HotkeyTime>(key.time));
            } else {
              // The modifiers may have been let go first: a release of the
              // key ends the press whatever modifiers are still held.
              if (!grab.down) continue;
              grab.down = false;
              fired.emplace_back(grab.handler, accelerator, HotkeyState::released, static_cast<HotkeyTime>(key.time));
            }
          }
        }
      }
      for (const auto& [handler, accelerator, state, time] : fired)
        if (*handler) (*handler)(accelerator, state, time);

      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  Display* const display_;
  const int wake_fd_;
  const unsigned num_lock_mask_;
  // Every Xlib call on display_ and every access to grabs_ and stopping_.
  mutable std::mutex mutex_;
  std::map<Accelerator, Grab> grabs_;
  bool stopping_ = false;
  std::thread thread_;
};

// Where no display can be reached: every registration fails with the reason.
class UnavailableGlobalHotkeys final : public GlobalHotkeys {
 public:
  explicit UnavailableGlobalHotkeys(HotkeyError reason) : reason_(std::move(reason)) {}
  [[nodiscard]] HotkeyPath path() const override { return HotkeyPath::desktop_settings; }
  std::expected<void, HotkeyError> register_hotkey(const Accelerator&, HotkeyHandler) override {
    return std::unexpected(reason_);
  }
  std::expected<void, HotkeyError> unregister(const Accelerator& accelerator) override {
    return std::unexpected(HotkeyError{HotkeyError::Kind::not_registered, accelerator.text()});
  }
  std::expected<void, HotkeyError> unregister_all() override { return {}; }
  [[nodiscard]] bool is_registered(const Accelerator&) const override { return false; }

 private:
  HotkeyError reason_;
};

}  // namespace

std::expected<std::unique_ptr<GlobalHotkeys>, HotkeyError> open_x11_global_hotkeys(const std::string& display) {
  const char* env = std::getenv("DISPLAY");
  const std::string name = !display.empty() ? display : (env != nullptr ? env : "");
  if (name.empty())
    return std::unexpected(HotkeyError{HotkeyError::Kind::unavailable, "no X display (DISPLAY is not set)"});
  Display* connection = XOpenDisplay(name.c_str());
  if (connection == nullptr)
    return std::unexpected(
        HotkeyError{HotkeyError::Kind::unavailable, fmt::format("cannot open X display '{}'", name)});
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    XCloseDisplay(connection);
    return std::unexpected(HotkeyError{HotkeyError::Kind::failed, "cannot create an event descriptor"});
  }
  return std::make_unique<X11GlobalHotkeys>(connection, wake_fd);
}

std::unique_ptr<GlobalHotkeys> make_global_hotkeys(bool wayland) {
  // Keys grabbed from XWayland would reach only X windows.
  if (wayland) {
    auto portal = open_portal_global_hotkeys();
    if (portal) return std::move(*portal);
    return std::make_unique<UnavailableGlobalHotkeys>(portal.error());
  }
  auto x11 = open_x11_global_hotkeys();
  if (x11) return std::move(*x11);
  return std::make_unique<UnavailableGlobalHotkeys>(x11.error());
}

}  // namespace platform
