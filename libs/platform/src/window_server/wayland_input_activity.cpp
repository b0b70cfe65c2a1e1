// Input activity on a Wayland session. No compositor hands a client the
// user's input outside its own windows; what a session tells is when the
// user went idle and came back: the compositor's idle-notification protocol
// (the standard one, else KDE's, which older wlroots compositors offer),
// else GNOME's idle monitor on D-Bus, else the desktop's screen-saver
// interface. The user's last input is taken as the start of the idle time
// and reported as one motion event at that moment, which is what idle-time
// readers look at; keys, buttons and wheel steps are not told apart. Changes
// of the active application are read from the window server.
#include <gio/gio.h>
#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle_periods.hpp"
#include "kde-idle-client-protocol.h"
#include "platform/input_activity.hpp"

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr int kBusTimeoutMs = 1500;
// The compositor's timer: the seat counts as idle after this long without
// input, so the last input of a busy stretch is known this late.
constexpr std::chrono::milliseconds kIdleInterval = 1s;

// Idle notifications from the compositor, on a connection of their own,
// read when asked.
class CompositorIdle {
 public:
  static std::unique_ptr<CompositorIdle> connect() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) return nullptr;
    auto idle = std::unique_ptr<CompositorIdle>(new CompositorIdle(display));
    wl_registry* registry = wl_display_get_registry(display);
    static const wl_registry_listener listener{&CompositorIdle::global, [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry_add_listener(registry, &listener, idle.get());
    const bool bound = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    if (!bound || idle->seat_ == nullptr || (idle->notifier_ == nullptr && idle->kde_ == nullptr)) return nullptr;
    const auto interval = static_cast<std::uint32_t>(kIdleInterval.count());
    if (idle->notifier_ != nullptr) {
      idle->notification_ = ext_idle_notifier_v1_get_idle_notification(idle->notifier_, interval, idle->seat_);
      static const ext_idle_notification_v1_listener events{
          [](void* d, ext_idle_notification_v1*) { static_cast<CompositorIdle*>(d)->idled(); },
          [](void* d, ext_idle_notification_v1*) { static_cast<CompositorIdle*>(d)->resumed(); }};
      ext_idle_notification_v1_add_listener(idle->notification_, &events, idle.get());
    } else {
      idle->timeout_ = org_kde_kwin_idle_get_idle_timeout(idle->kde_, idle->seat_, interval);
      static const org_kde_kwin_idle_timeout_listener events{
          [](void* d, org_kde_kwin_idle_timeout*) { static_cast<CompositorIdle*>(d)->idled(); },
          [](void* d, org_kde_kwin_idle_timeout*) { static_cast<CompositorIdle*>(d)->resumed(); }};
      org_kde_kwin_idle_timeout_add_listener(idle->timeout_, &events, idle.get());
    }
    if (wl_display_roundtrip(display) < 0) return nullptr;
    return idle;
  }
  ~CompositorIdle() {
    if (notification_ != nullptr) ext_idle_notification_v1_destroy(notification_);
    if (timeout_ != nullptr) org_kde_kwin_idle_timeout_release(timeout_);
    if (notifier_ != nullptr) ext_idle_notifier_v1_destroy(notifier_);
    if (kde_ != nullptr) org_kde_kwin_idle_destroy(kde_);
    if (seat_ != nullptr) wl_seat_destroy(seat_);
    wl_display_disconnect(display_);
  }
  CompositorIdle(const CompositorIdle&) = delete;
  CompositorIdle& operator=(const CompositorIdle&) = delete;

  // How long the user has been idle, from what the compositor told so far;
  // none once the connection broke.
  std::optional<std::chrono::milliseconds> idle_time() {
    if (!read_waiting()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - last_input_);
  }

 private:
  explicit CompositorIdle(wl_display* display) : display_(display), last_input_(std::chrono::steady_clock::now()) {}

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* self = static_cast<CompositorIdle*>(data);
    const std::string_view which(interface);
    if (which == wl_seat_interface.name && self->seat_ == nullptr)
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (which == ext_idle_notifier_v1_interface.name && self->notifier_ == nullptr)
      self->notifier_ =
          static_cast<ext_idle_notifier_v1*>(wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
    else if (which == org_kde_kwin_idle_interface.name && self->kde_ == nullptr)
      self->kde_ = static_cast<org_kde_kwin_idle*>(wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
  }

  // Idle since the interval began without input; input again now. Only a
  // stretch that began with a return moves the last input: the first
  // notice comes an interval after this connected or after the input that
  // followed, and which of the two is not told; read late (a slow poll) or
  // sent late (a loaded compositor) it would place input where there was
  // none, so it places none, and input of that first stretch is told from
  // the next return. After a return, the notice places the end of that busy
  // stretch; a start within half an interval of the return is that
  // return's input (events are read a little late).
  void idled() {
    const auto start = std::chrono::steady_clock::now() - kIdleInterval;
    if (resumed_at_ && start - *resumed_at_ > kIdleInterval / 2) last_input_ = std::max(last_input_, start);
    resumed_at_.reset();
  }
  void resumed() {
    last_input_ = std::chrono::steady_clock::now();
    resumed_at_ = last_input_;
  }

  // Handles what the compositor sent, without waiting.
  bool read_waiting() {
    if (broken_) return false;
    while (wl_display_prepare_read(display_) != 0)
      if (wl_display_dispatch_pending(display_) < 0) return fail();
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display_);
      return fail();
    }
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      if (wl_display_read_events(display_) < 0) return fail();
    } else {
      wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0) return fail();
    return true;
  }
  bool fail() {
    broken_ = true;
    return false;
  }

  wl_display* display_;
  wl_seat* seat_ = nullptr;
  ext_idle_notifier_v1* notifier_ = nullptr;
  ext_idle_notification_v1* notification_ = nullptr;
  org_kde_kwin_idle* kde_ = nullptr;
  org_kde_kwin_idle_timeout* timeout_ = nullptr;
  std::chrono::steady_clock::time_point last_input_;
  std::optional<std::chrono::steady_clock::time_point> resumed_at_;
  bool broken_ = false;
};

// How long the user has been idle, asked of the compositor, else of the
// session's bus.
class IdleSource {
 public:
  static std::unique_ptr<IdleSource> open() {
    if (auto compositor = CompositorIdle::connect()) {
      auto source = std::unique_ptr<IdleSource>(new IdleSource(nullptr));
      source->compositor_ = std::move(compositor);
      return source;
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return nullptr;
    // An interface the session offers but is too busy to answer on now is
    // still the one to read: it is asked again at each look.
    auto source = std::unique_ptr<IdleSource>(new IdleSource(bus));
    if (auto idle = source->idle_time(); idle || idle.error() == Unread::unanswered) return source;
    source->kind_ = Kind::screensaver;
    if (auto idle = source->idle_time(); idle || idle.error() == Unread::unanswered) return source;
    return nullptr;
  }
  ~IdleSource() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Read with the moments it was asked and answered, which bound the moment
  // the session measured it.
  std::optional<wayland::IdleReading> read() {
    wayland::IdleReading reading;
    reading.asked = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> idle;
    if (compositor_) idle = compositor_->idle_time();
    else if (auto asked = idle_time()) idle = *asked;
    reading.answered = std::chrono::steady_clock::now();
    if (!idle) return std::nullopt;
    reading.idle = *idle;
    reading.step = !compositor_ && kind_ == Kind::screensaver ? std::chrono::seconds(1) : std::chrono::milliseconds(1);
    return reading;
  }

 private:
  // Why the bus gave no idle time: the session offers no such interface, or
  // it does and gave no answer in time.
  enum class Unread { not_offered, unanswered };

  std::expected<std::chrono::milliseconds, Unread> idle_time() {
    const bool gnome = kind_ == Kind::gnome;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, gnome ? "org.gnome.Mutter.IdleMonitor" : "org.freedesktop.ScreenSaver",
        gnome ? "/org/gnome/Mutter/IdleMonitor/Core" : "/org/freedesktop/ScreenSaver",
        gnome ? "org.gnome.Mutter.IdleMonitor" : "org.freedesktop.ScreenSaver",
        gnome ? "GetIdletime" : "GetSessionIdleTime", nullptr, gnome ? G_VARIANT_TYPE("(t)") : G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      const bool unanswered = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
      g_clear_error(&error);
      return std::unexpected(unanswered ? Unread::unanswered : Unread::not_offered);
    }
    std::chrono::milliseconds idle{};
    if (gnome) {
      guint64 ms = 0;
      g_variant_get(reply, "(t)", &ms);
      idle = std::chrono::milliseconds(ms);
    } else {
      guint32 seconds = 0;  // the interface counts whole seconds
      g_variant_get(reply, "(u)", &seconds);
      idle = std::chrono::seconds(seconds);
    }
    g_variant_unref(reply);
    return idle;
  }

  enum class Kind { gnome, screensaver };
  explicit IdleSource(GDBusConnection* bus) : bus_(bus) {}
  std::unique_ptr<CompositorIdle> compositor_;
  GDBusConnection* bus_;
  Kind kind_ = Kind::gnome;
};

class WaylandInputActivity final : public InputActivityBase {
 public:
  WaylandInputActivity(std::unique_ptr<IdleSource> idle, std::unique_ptr<WindowServer> windows,
                       std::chrono::milliseconds poll)
      : idle_(std::move(idle)), windows_(std::move(windows)), poll_(poll) {
    // The user's last input before this opened is read here, not by the
    // thread: input that comes once this returns is told, however late a
    // loaded machine first runs the thread.
    if (idle_) {
      if (auto reading = idle_->read()) periods_.read(*reading);
    }
    application_seen(current_application());
    thread_ = std::thread([this] { run(); });
  }
  ~WaylandInputActivity() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      if (idle_) {
        if (auto reading = idle_->read()) {
          if (auto input = periods_.read(*reading)) deliver(InputEvent{InputKind::motion, 0, *input, {}});
        }
      }
      check_activation();
      lock.lock();
      wake_.wait_for(lock, poll_, [this] { return stopping_; });
    }
  }

  std::optional<Activation> current_application() {
    if (!windows_) return std::nullopt;
    auto focused = windows_->focused_window();
    if (!focused || !*focused) return std::nullopt;
    auto record = windows_->window(**focused);
    if (!record) return std::nullopt;
    return Activation{record->id, record->pid, record->app_id, record->app_name, record->title};
  }

  void check_activation() { application_seen(current_application()); }

  std::unique_ptr<IdleSource> idle_;
  std::unique_ptr<WindowServer> windows_;  // used by the thread only, after start
  std::chrono::milliseconds poll_;
  // The idle periods read so far, the first at start; the thread's own
  // after start.
  wayland::IdlePeriods periods_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<InputActivity>, WindowServerError> open_wayland_input_activity(
    std::chrono::milliseconds poll) {
  auto idle = IdleSource::open();
  std::unique_ptr<WindowServer> windows;
  if (auto opened = open_wayland_window_server()) windows = std::move(*opened);
  if (!idle && !windows) return std::unexpected(WindowServerError::unavailable);
  return std::make_unique<WaylandInputActivity>(std::move(idle), std::move(windows), poll);
}

}  // namespace platform
