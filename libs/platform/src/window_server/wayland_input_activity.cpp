// Input activity on a Wayland session. No compositor hands a client the
// user's input outside its own windows; what a session tells is how long the
// user has been idle: GNOME's idle monitor on D-Bus, else the desktop's
// screen-saver interface. The user's last input is taken as the start of that
// idle time and reported as one motion event at that moment, which is what
// idle-time readers look at; keys, buttons and wheel steps are not told
// apart. Changes of the active application are read from the window server.
#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/input_activity.hpp"

namespace platform {

namespace {

constexpr int kBusTimeoutMs = 1500;

// How long the user has been idle, asked of the session.
class IdleSource {
 public:
  static std::unique_ptr<IdleSource> open() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return nullptr;
    auto source = std::unique_ptr<IdleSource>(new IdleSource(bus));
    if (source->idle_time()) return source;
    source->kind_ = Kind::screensaver;
    if (source->idle_time()) return source;
    return nullptr;
  }
  ~IdleSource() { g_object_unref(bus_); }

  std::optional<std::chrono::milliseconds> idle_time() {
    const bool gnome = kind_ == Kind::gnome;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, gnome ? "org.gnome.Mutter.IdleMonitor" : "org.freedesktop.ScreenSaver",
        gnome ? "/org/gnome/Mutter/IdleMonitor/Core" : "/org/freedesktop/ScreenSaver",
        gnome ? "org.gnome.Mutter.IdleMonitor" : "org.freedesktop.ScreenSaver",
        gnome ? "GetIdletime" : "GetSessionIdleTime", nullptr, gnome ? G_VARIANT_TYPE("(t)") : G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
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

 private:
  enum class Kind { gnome, screensaver };
  explicit IdleSource(GDBusConnection* bus) : bus_(bus) {}
  GDBusConnection* bus_;
  Kind kind_ = Kind::gnome;
};

class WaylandInputActivity final : public InputActivityBase {
 public:
  WaylandInputActivity(std::unique_ptr<IdleSource> idle, std::unique_ptr<WindowServer> windows,
                       std::chrono::milliseconds poll)
      : idle_(std::move(idle)), windows_(std::move(windows)), poll_(poll) {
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
    std::optional<std::chrono::steady_clock::time_point> last_input;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      if (idle_) {
        if (auto idle = idle_->idle_time()) {
          const auto now = std::chrono::steady_clock::now();
          const auto input = now - *idle;
          // The same idle period seen again is no new input; the clocks of
          // two reads may differ by a little.
          if (!last_input || input - *last_input > poll_ / 2) {
            if (last_input) deliver(InputEvent{InputKind::motion, 0, input, {}});
            last_input = input;
          }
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
