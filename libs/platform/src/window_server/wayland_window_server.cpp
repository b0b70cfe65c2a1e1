// The Wayland backend of the window server. One connection to the
// compositor, read on the caller's thread under a lock: the toplevel list
// (where offered), the outputs and, where the compositor offers screencopy,
// output pictures. Processes, sizes and (on GNOME) the focus come from the
// accessibility bus; windows of programs that run through XWayland are read
// through the X11 backend where a DISPLAY is reachable.
#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/app_identity.hpp"
#include "platform/proc.hpp"
#include "platform/window_server.hpp"
#include "screencast_portal.hpp"
#include "support/json.hpp"
#include "wayland_windows.hpp"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace platform {

namespace {

using namespace std::chrono_literals;
using wayland::Frame;
using wayland::Toplevel;

// How long one exchange with the compositor may take before the connection
// is taken as hung.
constexpr auto kCompositorTimeout = 5s;
// Bounds every accessibility-bus call made for the window list.
constexpr int kBusTimeoutMs = 1500;

struct Output {
  std::uint32_t global = 0;
  wl_output* output = nullptr;
  ScreenRect rect;
  std::string name;
  std::int32_t scale = 1;
};

struct Handle {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  Toplevel current;
  Toplevel pending;
  bool announced = false;  // its first "done" has come
  bool closed = false;
  wl_output* output = nullptr;
  class Compositor* owner = nullptr;
};

struct Capture {
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool buffer_told = false;
  bool y_invert = false;
  bool ready = false;
  bool failed = false;
};

class Compositor {
 public:
  static std::unique_ptr<Compositor> connect() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) return nullptr;
    auto c = std::unique_ptr<Compositor>(new Compositor(display));
    c->registry_ = wl_display_get_registry(display);
    static const wl_registry_listener listener{&Compositor::global, &Compositor::global_remove};
    wl_registry_add_listener(c->registry_, &listener, c.get());
    // Globals, then the first state of what was bound.
    if (!c->sync() || !c->sync()) return nullptr;
    return c;
  }
  ~Compositor() {
    for (auto& h : handles_)
      if (h->handle != nullptr) zwlr_foreign_toplevel_handle_v1_destroy(h->handle);
    if (toplevel_manager_ != nullptr) zwlr_foreign_toplevel_manager_v1_stop(toplevel_manager_);
    if (screencopy_ != nullptr) zwlr_screencopy_manager_v1_destroy(screencopy_);
    for (auto& o : outputs_) wl_output_destroy(o->output);
    if (shm_ != nullptr) wl_shm_destroy(shm_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
  }

  [[nodiscard]] bool broken() const { return broken_; }
  [[nodiscard]] bool offers_toplevels() const { return toplevel_manager_ != nullptr; }
  [[nodiscard]] bool offers_screencopy() const {
    return screencopy_ != nullptr && shm_ != nullptr && !outputs_.empty();
  }

  // Sends what is queued and handles every event up to the compositor's
  // answer to a sync request; false when the connection broke or hung.
  bool sync() {
    if (broken_) return false;
    bool done = false;
    wl_callback* callback = wl_display_sync(display_);
    static const wl_callback_listener listener{
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(callback, &listener, &done);
    const bool ok = dispatch_until([&] { return done; });
    if (!done) broken_ = true;
    wl_callback_destroy(callback);
    return ok && done;
  }

  std::vector<Toplevel> toplevels() const {
    std::vector<Toplevel> out;
    // The newest toplevel first: a new window is usually the one the user
    // is looking at.
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
      const auto& h = *it;
      if (!h->announced || h->closed) continue;
      Toplevel t = h->current;
      t.output = rect_of(h->output);
      out.push_back(std::move(t));
    }
    return out;
  }

  std::vector<DisplayRecord> displays() const {
    std::vector<DisplayRecord> out;
    for (const auto& o : outputs_) {
      if (o->rect.width == 0 || o->rect.height == 0) continue;
      DisplayRecord d;
      d.id = o->global;
      d.name = o->name;
      d.bounds = o->rect;
      d.scale = o->scale;
      d.is_main = out.empty();
      out.push_back(std::move(d));
    }
    return out;
  }

  // The output's picture through screencopy.
  std::expected<Image, WindowServerError> output_image(std::uint32_t global) {
    const auto it = std::find_if(outputs_.begin(), outputs_.end(), [&](const auto& o) { return o->global == global; });
    if (it == outputs_.end()) return std::unexpected(WindowServerError::no_such_display);
    if (!offers_screencopy()) return std::unexpected(WindowServerError::not_offered);
    Capture capture;
    zwlr_screencopy_frame_v1* frame = zwlr_screencopy_manager_v1_capture_output(screencopy_, 0, (*it)->output);
    static const zwlr_screencopy_frame_v1_listener listener{
        [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width, std::uint32_t height,
           std::uint32_t stride) {
          auto* c = static_cast<Capture*>(data);
          c->format = format, c->width = width, c->height = height, c->stride = stride, c->buffer_told = true;
        },
        [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
          static_cast<Capture*>(data)->y_invert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
        },
        [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
          static_cast<Capture*>(data)->ready = true;
        },
        [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Capture*>(data)->failed = true; }};
    zwlr_screencopy_frame_v1_add_listener(frame, &listener, &capture);
    const auto finish = [&](WindowServerError error) -> std::expected<Image, WindowServerError> {
      zwlr_screencopy_frame_v1_destroy(frame);
      return std::unexpected(error);
    };
    if (!dispatch_until([&] { return capture.buffer_told || capture.failed; }) || capture.failed)
      return finish(broken_ ? WindowServerError::connection_lost : WindowServerError::failed);
    // Only the 32-bit formats every compositor offers for shared memory.
    const bool alpha_first = capture.format == WL_SHM_FORMAT_ARGB8888 || capture.format == WL_SHM_FORMAT_XRGB8888;
    const bool alpha_last = capture.format == WL_SHM_FORMAT_ABGR8888 || capture.format == WL_SHM_FORMAT_XBGR8888;
    const std::size_t size = std::size_t{capture.stride} * capture.height;
    if ((!alpha_first && !alpha_last) || capture.width == 0 || capture.height == 0 ||
        capture.stride < capture.width * 4 || size > (std::size_t{1} << 30))
      return finish(WindowServerError::failed);
    const int fd = ::memfd_create("kestrin-screencopy", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (fd >= 0) ::close(fd);
      return finish(WindowServerError::failed);
    }
    void* pixels = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
      ::close(fd);
      return finish(WindowServerError::failed);
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(capture.width),
                                                  static_cast<std::int32_t>(capture.height),
                                                  static_cast<std::int32_t>(capture.stride), capture.format);
    zwlr_screencopy_frame_v1_copy(frame, buffer);
    const bool answered = dispatch_until([&] { return capture.ready || capture.failed; });
    std::expected<Image, WindowServerError> result = std::unexpected(WindowServerError::failed);
    if (!answered) result = std::unexpected(WindowServerError::connection_lost);
    if (capture.ready) {
      Image image;
      image.width = capture.width;
      image.height = capture.height;
      image.rgba.resize(std::size_t{capture.width} * capture.height * 4);
      const auto* src = static_cast<const std::uint8_t*>(pixels);
      for (std::uint32_t y = 0; y < capture.height; ++y) {
        const std::uint8_t* row = src + std::size_t{capture.y_invert ? capture.height - 1 - y : y} * capture.stride;
        std::uint8_t* out = image.rgba.data() + std::size_t{y} * capture.width * 4;
        for (std::uint32_t x = 0; x < capture.width; ++x) {
          // Shared-memory formats are little-endian words: ARGB8888 lies in
          // memory as B, G, R, A; ABGR8888 as R, G, B, A.
          const std::uint8_t* p = row + std::size_t{x} * 4;
          out[x * 4 + 0] = alpha_first ? p[2] : p[0];
          out[x * 4 + 1] = p[1];
          out[x * 4 + 2] = alpha_first ? p[0] : p[2];
          const bool opaque = capture.format == WL_SHM_FORMAT_XRGB8888 || capture.format == WL_SHM_FORMAT_XBGR8888;
          out[x * 4 + 3] = opaque ? 255 : p[3];
        }
      }
      result = std::move(image);
    }
    wl_buffer_destroy(buffer);
    wl_shm_pool_destroy(pool);
    ::munmap(pixels, size);
    ::close(fd);
    zwlr_screencopy_frame_v1_destroy(frame);
    return result;
  }

 private:
  explicit Compositor(wl_display* display) : display_(display) {}

  template <typename Done>
  bool dispatch_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kCompositorTimeout;
    while (!done()) {
      if (broken_) return false;
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return fail();
        if (done()) return true;
      }
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        return fail();
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        wl_display_cancel_read(display_);
        return fail();
      }
      pollfd p{wl_display_get_fd(display_), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready <= 0) {
        wl_display_cancel_read(display_);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;  // the deadline is checked above
        return fail();
      }
      if (wl_display_read_events(display_) < 0) return fail();
      if (wl_display_dispatch_pending(display_) < 0) return fail();
    }
    return true;
  }
  bool fail() {
    broken_ = true;
    return false;
  }

  std::optional<ScreenRect> rect_of(wl_output* output) const {
    for (const auto& o : outputs_)
      if (o->output == output && o->rect.width != 0) return o->rect;
    return std::nullopt;
  }

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* self = static_cast<Compositor*>(data);
    const std::string_view which(interface);
    if (which == zwlr_foreign_toplevel_manager_v1_interface.name && self->toplevel_manager_ == nullptr) {
      self->toplevel_manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
      static const zwlr_foreign_toplevel_manager_v1_listener listener{&Compositor::new_toplevel,
                                                                      [](void* d, zwlr_foreign_toplevel_manager_v1* m) {
                                                                        auto* s = static_cast<Compositor*>(d);
                                                                        zwlr_foreign_toplevel_manager_v1_destroy(m);
                                                                        if (s->toplevel_manager_ == m)
                                                                          s->toplevel_manager_ = nullptr;
                                                                      }};
      zwlr_foreign_toplevel_manager_v1_add_listener(self->toplevel_manager_, &listener, self);
    } else if (which == zwlr_screencopy_manager_v1_interface.name && self->screencopy_ == nullptr) {
      self->screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, 1));
    } else if (which == wl_shm_interface.name && self->shm_ == nullptr) {
      self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (which == wl_output_interface.name) {
      auto o = std::make_unique<Output>();
      o->global = name;
      o->output =
          static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
      static const wl_output_listener listener{
          [](void* d, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t, const char*,
             const char*, std::int32_t) {
            auto* out = static_cast<Output*>(d);
            out->rect.x = x;
            out->rect.y = y;
          },
          [](void* d, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
            if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
            auto* out = static_cast<Output*>(d);
            out->rect.width = static_cast<std::uint32_t>(std::max(width, 0));
            out->rect.height = static_cast<std::uint32_t>(std::max(height, 0));
          },
          [](void*, wl_output*) {},
          [](void* d, wl_output*, std::int32_t factor) { static_cast<Output*>(d)->scale = std::max(factor, 1); },
          [](void* d, wl_output*, const char* n) { static_cast<Output*>(d)->name = n != nullptr ? n : ""; },
          [](void*, wl_output*, const char*) {}};
      wl_output_add_listener(o->output, &listener, o.get());
      self->outputs_.push_back(std::move(o));
    }
  }
  static void global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<Compositor*>(data);
    std::erase_if(self->outputs_, [&](const std::unique_ptr<Output>& o) {
      if (o->global != name) return false;
      wl_output_destroy(o->output);
      return true;
    });
  }

  static void new_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<Compositor*>(data);
    auto h = std::make_unique<Handle>();
    h->handle = handle;
    h->owner = self;
    h->pending.id = self->next_id_++;
    static const zwlr_foreign_toplevel_handle_v1_listener listener{
        [](void* d, zwlr_foreign_toplevel_handle_v1*, const char* title) {
          static_cast<Handle*>(d)->pending.title = title != nullptr ? title : "";
        },
        [](void* d, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
          static_cast<Handle*>(d)->pending.app_id = app_id != nullptr ? app_id : "";
        },
        [](void* d, zwlr_foreign_toplevel_handle_v1*, wl_output* output) { static_cast<Handle*>(d)->output = output; },
        [](void* d, zwlr_foreign_toplevel_handle_v1*, wl_output* output) {
          auto* t = static_cast<Handle*>(d);
          if (t->output == output) t->output = nullptr;
        },
        [](void* d, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
          auto* t = static_cast<Handle*>(d);
          t->pending.activated = false;
          t->pending.minimized = false;
          const auto* s = static_cast<const std::uint32_t*>(states->data);
          for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
            if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->pending.activated = true;
            if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED) t->pending.minimized = true;
          }
        },
        [](void* d, zwlr_foreign_toplevel_handle_v1*) {
          auto* t = static_cast<Handle*>(d);
          t->current = t->pending;
          t->announced = true;
        },
        [](void* d, zwlr_foreign_toplevel_handle_v1*) {
          auto* t = static_cast<Handle*>(d);
          t->closed = true;
          zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
          t->handle = nullptr;
          // Dropped at once: nothing refers to a handle but its listener.
          std::erase_if(t->owner->handles_, [&](const std::unique_ptr<Handle>& p) { return p.get() == t; });
        },
        [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}};
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, h.get());
    self->handles_.push_back(std::move(h));
  }

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* toplevel_manager_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  wl_shm* shm_ = nullptr;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::vector<std::unique_ptr<Handle>> handles_;
  std::uint64_t next_id_ = wayland::kFirstWindowId;
  bool broken_ = false;
};

// The frames of every application on the accessibility bus.
class AccessibleFrames {
 public:
  static bool available() {
    // Without a bus libatspi cannot work at all.
    const char* direct = std::getenv("AT_SPI_BUS_ADDRESS");
    if (direct == nullptr || *direct == '\0') {
      GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (session == nullptr) return false;
      g_object_unref(session);
    }
    static std::once_flag once;
    static int result = -1;
    std::call_once(once, [] {
      result = atspi_init();
      // The connection the library made: while it is connected the library
      // answers with it. Held for the life of the process, as the library's.
      if (result == 0 || result == 1) {
        if (DBusConnection* made = atspi_get_a11y_bus()) bus() = dbus_connection_ref(made);
      }
    });
    return result == 0 || result == 1;
  }

  std::vector<Frame> read() {
    std::vector<Frame> out;
    std::set<std::string> seen;
    std::set<std::string> connections;
    // The library connects to the accessibility bus once and never again.
    // Once that bus is gone, the signals still queued from it name
    // applications the library can no longer ask about, and handling one
    // dereferences an application it failed to make: they are dropped
    // unhandled, and no frame is read from a bus that is gone. A round trip
    // to the bus reads all it sent before its reply, and its end if it
    // ended, without handling any of it.
    if (bus() == nullptr) return out;
    if (DBusMessage* ping = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus.Peer", "Ping")) {
      DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus(), ping, kBusTimeoutMs, nullptr);
      dbus_message_unref(ping);
      if (reply != nullptr) dbus_message_unref(reply);
    }
    if (!dbus_connection_get_is_connected(bus())) {
      while (DBusMessage* stale = dbus_connection_pop_message(bus())) dbus_message_unref(stale);
      return out;
    }
    // Applications that came or went, and the titles they changed, are
    // told by signals: handle those that wait.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return out;
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < apps; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (app == nullptr) continue;
      // Titles and states change without the cache hearing of it.
      atspi_accessible_clear_cache(app);
      // An application's frames are left out until its process and its
      // name are known: a window is never told without its owner, nor under
      // another identity for a moment (the name tells LibreOffice's windows
      // apart, and a loaded application may not answer in time). A bus
      // connection belongs to one process for its life, so both are asked
      // once.
      const AtspiObject* app_object = ATSPI_OBJECT(app);
      const char* bus_name = app_object->app != nullptr ? app_object->app->bus_name : nullptr;
      const std::string connection = bus_name != nullptr ? bus_name : "";
      auto owner = owners_.find(connection);
      if (owner == owners_.end() || connection.empty()) {
        GError* error = nullptr;
        const auto pid = static_cast<pid_t>(atspi_accessible_get_process_id(app, &error));
        const bool pid_known = error == nullptr && pid > 0;
        g_clear_error(&error);
        gchar* app_name = pid_known ? atspi_accessible_get_name(app, &error) : nullptr;
        const bool name_known = pid_known && error == nullptr && app_name != nullptr;
        g_clear_error(&error);
        Owner told{pid, name_known ? app_name : ""};
        g_free(app_name);
        if (!name_known) {
          g_object_unref(app);
          continue;
        }
        // An empty name may yet be set: asked again at the next read.
        if (told.program.empty()) {
          read_frames(app, told, seen, out);
          g_object_unref(app);
          continue;
        }
        owner = owners_.insert_or_assign(connection, std::move(told)).first;
      }
      connections.insert(connection);
      read_frames(app, owner->second, seen, out);
      g_object_unref(app);
    }
    g_object_unref(desktop);
    std::erase_if(ids_, [&](const auto& entry) { return !seen.contains(entry.first); });
    std::erase_if(owners_, [&](const auto& entry) { return !connections.contains(entry.first); });
    return out;
  }

 private:
  static DBusConnection*& bus() {
    static DBusConnection* connection = nullptr;
    return connection;
  }

  struct Owner {
    pid_t pid = 0;
    std::string program;  // the accessible application's name
  };

  void read_frames(AtspiAccessible* app, const Owner& owner, std::set<std::string>& seen, std::vector<Frame>& out) {
    const gint count = std::min(atspi_accessible_get_child_count(app, nullptr), 256);
    for (gint k = 0; k < count; ++k) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(app, k, nullptr);
      if (child == nullptr) continue;
      read_frame(child, owner.pid, owner.program, seen, out);
      g_object_unref(child);
    }
  }

  void read_frame(AtspiAccessible* child, pid_t pid, const std::string& program, std::set<std::string>& seen,
                  std::vector<Frame>& out) {
    const AtspiRole role = atspi_accessible_get_role(child, nullptr);
    if (role != ATSPI_ROLE_FRAME && role != ATSPI_ROLE_WINDOW && role != ATSPI_ROLE_DIALOG) return;
    const AtspiObject* object = ATSPI_OBJECT(child);
    const auto states = current_states(object);
    if (!states) return;
    const bool showing = has(*states, ATSPI_STATE_SHOWING) && has(*states, ATSPI_STATE_VISIBLE);
    const bool active = has(*states, ATSPI_STATE_ACTIVE);
    if (!showing) return;
    const char* bus = object->app != nullptr ? object->app->bus_name : nullptr;
    std::string key =
        std::string(bus != nullptr ? bus : "") + path_separator + (object->path != nullptr ? object->path : "");
    Frame f;
    auto it = ids_.find(key);
    if (it == ids_.end()) {
      std::set<std::uint64_t> taken;
      for (const auto& [k, id] : ids_) taken.insert(id);
      it = ids_.emplace(key, wayland::frame_id(key, taken)).first;
    }
    f.id = it->second;
    seen.insert(std::move(key));
    gchar* name = atspi_accessible_get_name(child, nullptr);
    f.title = name != nullptr ? name : "";
    g_free(name);
    f.pid = pid;
    f.program = program;
    f.active = active;
    f.dialog = role == ATSPI_ROLE_DIALOG;
    if (AtspiComponent* component = atspi_accessible_get_component_iface(child)) {
      // On Wayland a toolkit knows its window's size, not its place.
      if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_WINDOW, nullptr)) {
        f.bounds = {0, 0, static_cast<std::uint32_t>(std::max(r->width, 0)),
                    static_cast<std::uint32_t>(std::max(r->height, 0))};
        g_free(r);
      }
      g_object_unref(component);
    }
    out.push_back(std::move(f));
  }

  // The frame's states asked of its application now: the library's copy is
  // only kept fresh by events that a program without a main loop (the
  // router) never dispatches, and the focus is read from them.
  static std::optional<std::array<dbus_uint32_t, 2>> current_states(const AtspiObject* object) {
    if (object->app == nullptr || object->app->bus == nullptr || object->app->bus_name == nullptr ||
        object->path == nullptr)
      return std::nullopt;
    DBusMessage* call =
        dbus_message_new_method_call(object->app->bus_name, object->path, "org.a11y.atspi.Accessible", "GetState");
    if (call == nullptr) return std::nullopt;
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(object->app->bus, call, kBusTimeoutMs, nullptr);
    dbus_message_unref(call);
    if (reply == nullptr) return std::nullopt;
    std::optional<std::array<dbus_uint32_t, 2>> out;
    dbus_uint32_t* words = nullptr;
    int count = 0;
    DBusMessageIter iter;
    DBusMessageIter array;
    if (dbus_message_iter_init(reply, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_ARRAY &&
        dbus_message_iter_get_element_type(&iter) == DBUS_TYPE_UINT32) {
      dbus_message_iter_recurse(&iter, &array);
      dbus_message_iter_get_fixed_array(&array, static_cast<void*>(&words), &count);
      if (count >= 2) out = std::array<dbus_uint32_t, 2>{words[0], words[1]};
    }
    dbus_message_unref(reply);
    return out;
  }
  static bool has(const std::array<dbus_uint32_t, 2>& states, AtspiStateType state) {
    const auto bit = static_cast<unsigned>(state);
    return bit < 64 && (states[bit / 32] & (dbus_uint32_t{1} << (bit % 32))) != 0;
  }

  static constexpr char path_separator = '\n';
  std::map<std::string, std::uint64_t> ids_;
  std::map<std::string, Owner> owners_;  // by the application's bus connection
};

// A GTK application owns its application id as a name on the session bus
// and serves org.gtk.Application at the path made of it; that id is what
// X11 carries as _GTK_APPLICATION_ID, and so names the window the same way.
class ApplicationIds {
 public:
  std::string of(pid_t pid) {
    if (pid <= 0) return {};
    const auto now = std::chrono::steady_clock::now();
    if (auto it = known_.find(pid); it != known_.end() && (!it->second.empty() || now < retry_at_)) return it->second;
    // A program without an id is asked about again now and then, not at
    // every look: it may own its name a moment after its window shows.
    refresh();
    retry_at_ = now + std::chrono::seconds(10);
    auto it = known_.find(pid);
    if (it == known_.end()) it = known_.emplace(pid, std::string()).first;
    return it->second;
  }
  void forget_all_but(const std::set<pid_t>& alive) {
    std::erase_if(known_, [&](const auto& entry) { return !alive.contains(entry.first); });
  }

 private:
  void refresh() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
    if (names != nullptr) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &iter);
      while (g_variant_iter_next(iter, "&s", &name)) {
        const std::string id(name);
        if (id.empty() || id.front() == ':' || id.find('.') == std::string::npos ||
            id.starts_with("org.freedesktop.") || id.starts_with("org.a11y.") || id.starts_with("org.gtk.") ||
            id.starts_with("org.gnome.Mutter."))
          continue;
        GVariant* owner = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
            g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
        if (owner == nullptr) continue;
        guint32 pid = 0;
        g_variant_get(owner, "(u)", &pid);
        g_variant_unref(owner);
        if (pid == 0 || (known_.contains(static_cast<pid_t>(pid)) && !known_[static_cast<pid_t>(pid)].empty()))
          continue;
        if (serves_application(bus, id)) known_[static_cast<pid_t>(pid)] = id;
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
    g_object_unref(bus);
  }

  static bool serves_application(GDBusConnection* bus, const std::string& id) {
    std::string path = "/" + id;
    std::replace(path.begin(), path.end(), '.', '/');
    std::replace(path.begin(), path.end(), '-', '_');
    if (!g_variant_is_object_path(path.c_str())) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, id.c_str(), path.c_str(), "org.freedesktop.DBus.Introspectable",
                                                  "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, nullptr);
    if (reply == nullptr) return false;
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    const bool serves = xml != nullptr && std::strstr(xml, "\"org.gtk.Application\"") != nullptr;
    g_variant_unref(reply);
    return serves;
  }

  std::map<pid_t, std::string> known_;
  std::chrono::steady_clock::time_point retry_at_{};
};

// Where sway shows each window: no Wayland protocol tells a client that, but
// sway's IPC (its socket in $SWAYSOCK) does, so a window's picture can be cut
// from its output's.
struct PlacedWindow {
  std::int64_t container = 0;  // sway's id of it
  pid_t pid = 0;
  std::string title;
  ScreenRect content;  // the window's own pixels in layout coordinates
};

// None where sway's IPC is not reachable or gave no tree.
std::optional<std::vector<PlacedWindow>> sway_windows() {
  std::vector<PlacedWindow> out;
  const char* path = std::getenv("SWAYSOCK");
  if (path == nullptr || *path == '\0' || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  const auto io = [&](auto* data, std::size_t size, bool writing) {
    auto* bytes = reinterpret_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = writing ? ::send(fd, bytes, size, MSG_NOSIGNAL) : ::recv(fd, bytes, size, 0);
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  // "i3-ipc", the payload's length and the message type (4: the tree), in
  // this machine's byte order.
  char request[14] = {'i', '3', '-', 'i', 'p', 'c'};
  const std::uint32_t length = 0;
  const std::uint32_t get_tree = 4;
  std::memcpy(request + 6, &length, 4);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes of a binary header, not a string.
  std::memcpy(request + 10, &get_tree, 4);
  char header[14];
  std::string body;
  std::uint32_t size = 0;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                  io(request, sizeof request, true) && io(header, sizeof header, false) &&
                  std::memcmp(header, "i3-ipc", 6) == 0 && (std::memcpy(&size, header + 6, 4), size <= (64u << 20)) &&
                  (body.resize(size), io(body.data(), size, false));
  ::close(fd);
  if (!ok) return std::nullopt;
  auto tree = support::json::parse(body);
  if (!tree) return std::nullopt;
  const auto number = [](const support::json::Value* v) -> std::int64_t {
    const auto d = v != nullptr ? v->as_f64() : std::nullopt;
    return d ? static_cast<std::int64_t>(*d) : 0;
  };
  const auto rect = [&](const support::json::Value* r) {
    return ScreenRect{static_cast<std::int32_t>(number(r ? r->find("x") : nullptr)),
                      static_cast<std::int32_t>(number(r ? r->find("y") : nullptr)),
                      static_cast<std::uint32_t>(std::max<std::int64_t>(number(r ? r->find("width") : nullptr), 0)),
                      static_cast<std::uint32_t>(std::max<std::int64_t>(number(r ? r->find("height") : nullptr), 0))};
  };
  std::vector<const support::json::Value*> stack{&*tree};
  while (!stack.empty() && out.size() < 4096) {
    const auto* node = stack.back();
    stack.pop_back();
    if (const auto pid = number(node->find("pid")); pid > 0) {
      const auto* name = node->find("name");
      const ScreenRect outer = rect(node->find("rect"));
      const ScreenRect inner = rect(node->find("window_rect"));
      out.push_back({number(node->find("id")),
                     static_cast<pid_t>(pid),
                     name && name->is_string() ? *name->if_string() : std::string(),
                     {outer.x + inner.x, outer.y + inner.y, inner.width, inner.height}});
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
      const auto* children = node->find(key);
      if (children == nullptr || !children->is_array()) continue;
      for (const auto& child : *children->if_array()) stack.push_back(&child);
    }
  }
  return out;
}

class WaylandWindowServer final : public WindowServer {
 public:
  WaylandWindowServer(std::unique_ptr<Compositor> compositor, bool frames, std::unique_ptr<WindowServer> x11)
      : compositor_(std::move(compositor)),
        frames_available_(frames),
        x11_(std::move(x11)),
        entries_(DesktopEntries::from_environment()) {}

  std::expected<std::vector<WindowRecord>, WindowServerError> windows() override {
    std::lock_guard lock(mutex_);
    auto joined = read();
    if (!joined) return std::unexpected(joined.error());
    std::vector<WindowRecord> out;
    for (auto& w : joined->windows) out.push_back(std::move(w.record));
    if (x11_) {
      if (auto more = x11_->windows()) out.insert(out.end(), more->begin(), more->end());
    }
    return out;
  }

  std::expected<WindowRecord, WindowServerError> window(std::uint64_t id) override {
    if (id < wayland::kFirstWindowId) {
      if (x11_) return x11_->window(id);
      return std::unexpected(WindowServerError::window_gone);
    }
    std::lock_guard lock(mutex_);
    auto joined = read();
    if (!joined) return std::unexpected(joined.error());
    for (auto& w : joined->windows)
      if (w.record.id == id) return std::move(w.record);
    return std::unexpected(WindowServerError::window_gone);
  }

  std::expected<std::optional<std::uint64_t>, WindowServerError> focused_window() override {
    std::optional<std::uint64_t> focus;
    {
      std::lock_guard lock(mutex_);
      auto joined = read();
      if (!joined) return std::unexpected(joined.error());
      focus = joined->focus;
    }
    if (!focus && x11_) {
      if (auto x = x11_->focused_window()) return *x;
    }
    return focus;
  }

  std::expected<Image, WindowServerError> window_image(std::uint64_t id) override {
    if (id < wayland::kFirstWindowId) {
      if (x11_) return x11_->window_image(id);
      return std::unexpected(WindowServerError::window_gone);
    }
    auto record = window(id);
    if (!record) return std::unexpected(record.error());
    std::lock_guard lock(mutex_);
    // No protocol here gives a window's own pixels: the window is cut from
    // the picture of the output that holds its centre. Where its place on
    // the output is not told, the whole output is its picture.
    const bool placed = placed_.contains(id);
    const auto& b = record->bounds;
    switch (pictures_locked()) {
      case Pictures::none: return std::unexpected(WindowServerError::not_offered);
      case Pictures::portal: {
        auto picture = wayland::screencast_picture(wayland::screencast_token_file());
        if (!picture) return std::unexpected(picture.error());
        if (!placed || !picture->place) return std::move(picture->image);
        return cut(picture->image, *picture->place, b);
      }
      case Pictures::screencopy: break;
    }
    const auto screens = compositor_->displays();
    const std::int64_t cx = std::int64_t{b.x} + b.width / 2;
    const std::int64_t cy = std::int64_t{b.y} + b.height / 2;
    const DisplayRecord* screen = screens.empty() ? nullptr : &screens.front();
    for (const auto& d : screens)
      if (d.bounds.x <= cx && cx < std::int64_t{d.bounds.x} + d.bounds.width && d.bounds.y <= cy &&
          cy < std::int64_t{d.bounds.y} + d.bounds.height)
        screen = &d;
    if (screen == nullptr) return std::unexpected(WindowServerError::not_viewable);
    auto picture = compositor_->output_image(screen->id);
    if (!picture || !placed) return picture;
    // The output's size in layout coordinates: its mode over its scale.
    const auto scale = static_cast<std::uint32_t>(std::max(screen->scale, 1.0));
    return cut(*picture,
               {screen->bounds.x, screen->bounds.y, screen->bounds.width / scale, screen->bounds.height / scale}, b);
  }

  std::expected<Image, WindowServerError> display_image(std::uint32_t display_id) override {
    std::lock_guard lock(mutex_);
    const auto way = pictures_locked();
    if (way == Pictures::screencopy) return compositor_->output_image(display_id);
    if (way == Pictures::none) return std::unexpected(WindowServerError::not_offered);
    // The portal shares the one monitor the user chose.
    auto picture = wayland::screencast_picture(wayland::screencast_token_file());
    if (!picture) return std::unexpected(picture.error());
    return std::move(picture->image);
  }

  std::expected<std::vector<DisplayRecord>, WindowServerError> displays() override {
    std::lock_guard lock(mutex_);
    if (compositor_ == nullptr) {
      if (x11_) return x11_->displays();
      return std::vector<DisplayRecord>{};
    }
    if (!compositor_->sync()) return std::unexpected(WindowServerError::connection_lost);
    return compositor_->displays();
  }

  // Wayland tells no client where the pointer is outside its own windows.
  std::expected<ScreenPoint, WindowServerError> pointer() override {
    if (x11_) return x11_->pointer();
    return std::unexpected(WindowServerError::failed);
  }

  // Through the portal, pictures are allowed once the user has shared the
  // screen and its restore token is kept; the probe never asks.
  bool capture_probe() override {
    std::lock_guard lock(mutex_);
    switch (pictures_locked()) {
      case Pictures::none: return false;
      case Pictures::portal: return wayland::screencast_allowed(wayland::screencast_token_file());
      case Pictures::screencopy: break;
    }
    const auto screens = compositor_->displays();
    return !screens.empty() && compositor_->output_image(screens.front().id).has_value();
  }

  std::string picture_way() override {
    std::lock_guard lock(mutex_);
    switch (pictures_locked()) {
      case Pictures::screencopy: return "Window pictures through the compositor's screencopy";
      case Pictures::portal:
        return "Window pictures through the desktop portal's ScreenCast: the compositor offers no screencopy (the "
               "desktop asks the user once, when Kestrin asks for the screen capture permission)";
      case Pictures::none:
        return "Window pictures are not available in this session: the compositor offers no screencopy and the desktop "
               "no ScreenCast portal";
    }
    return {};
  }

  // The question is asked outside the lock: the user may take long.
  Consent ask_picture_consent(std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      if (pictures_locked() != Pictures::portal) return Consent::not_asked;
    }
    switch (wayland::screencast_consent(wayland::screencast_token_file(), std::move(stop))) {
      case wayland::ConsentAnswer::granted: return Consent::granted;
      case wayland::ConsentAnswer::declined: return Consent::declined;
      case wayland::ConsentAnswer::not_kept: return Consent::not_kept;
      case wayland::ConsentAnswer::failed: break;
    }
    return Consent::failed;
  }

  PictureSource picture_source() override {
    std::lock_guard lock(mutex_);
    switch (pictures_locked()) {
      case Pictures::screencopy: return PictureSource::screencopy;
      case Pictures::portal: return PictureSource::portal;
      case Pictures::none: break;
    }
    return PictureSource::none;
  }

 private:
  enum class Pictures { screencopy, portal, none };

  // The one place where the way of taking pictures is chosen: the
  // compositor's screencopy where offered, else the desktop portal's
  // ScreenCast, else none. Chosen at the first need, as asking the portal
  // may start it.
  Pictures pictures_locked() {
    if (!pictures_) {
      if (compositor_ != nullptr && compositor_->offers_screencopy()) pictures_ = Pictures::screencopy;
      else if (wayland::screencast_offered()) pictures_ = Pictures::portal;
      else pictures_ = Pictures::none;
    }
    return *pictures_;
  }

  // The window at `window` (layout coordinates) cut from the picture of the
  // output at `output`; places are in layout coordinates, the picture has
  // the output's pixels.
  static std::expected<Image, WindowServerError> cut(const Image& picture, const ScreenRect& output,
                                                     const ScreenRect& window) {
    if (output.width == 0) return picture;
    const double s = static_cast<double>(picture.width) / output.width;
    return crop(picture, {static_cast<std::int32_t>((window.x - output.x) * s),
                          static_cast<std::int32_t>((window.y - output.y) * s),
                          static_cast<std::uint32_t>(window.width * s), static_cast<std::uint32_t>(window.height * s)});
  }

  static std::expected<Image, WindowServerError> crop(const Image& from, ScreenRect r) {
    const std::int64_t x0 = std::clamp<std::int64_t>(r.x, 0, from.width);
    const std::int64_t y0 = std::clamp<std::int64_t>(r.y, 0, from.height);
    const std::int64_t x1 = std::clamp<std::int64_t>(std::int64_t{r.x} + r.width, 0, from.width);
    const std::int64_t y1 = std::clamp<std::int64_t>(std::int64_t{r.y} + r.height, 0, from.height);
    if (x1 <= x0 || y1 <= y0) return std::unexpected(WindowServerError::not_viewable);
    Image out;
    out.width = static_cast<std::uint32_t>(x1 - x0);
    out.height = static_cast<std::uint32_t>(y1 - y0);
    out.rgba.resize(std::size_t{out.width} * out.height * 4);
    for (std::int64_t y = y0; y < y1; ++y)
      std::memcpy(out.rgba.data() + static_cast<std::size_t>(y - y0) * out.width * 4,
                  from.rgba.data() + (static_cast<std::size_t>(y) * from.width + static_cast<std::size_t>(x0)) * 4,
                  std::size_t{out.width} * 4);
    return out;
  }

  // Where sway tells each window's place, its process and its own id. A
  // toplevel stays one window of one process for its life, so what was
  // learnt of it is kept: a title change, told to the compositor's list, the
  // accessibility bus and sway's tree each at its own moment, leaves the
  // window its process and its id. A window whose process is not known yet
  // while sway answers is left out until a later read tells it.
  void join_placements(wayland::JoinedWindows& joined, const std::vector<Toplevel>& toplevels) {
    std::erase_if(toplevels_, [&](const auto& entry) {
      return std::none_of(toplevels.begin(), toplevels.end(), [&](const Toplevel& t) { return t.id == entry.first; });
    });
    auto places = sway_windows();
    if (places) {
      // A title that one toplevel and one of sway's windows alone bear pairs
      // them for good, and mends a pairing that took the window of another.
      // Windows that share a title (new windows often do, for a moment) are
      // paired for this read only: which is which is not told.
      std::map<std::string, int> toplevel_titles;
      std::map<std::string, int> place_titles;
      for (const auto& w : joined.windows) ++toplevel_titles[w.record.title];
      for (const auto& p : *places) ++place_titles[p.title];
      for (const auto& w : joined.windows) {
        if (toplevel_titles[w.record.title] != 1 || place_titles[w.record.title] != 1) continue;
        const auto p = std::find_if(places->begin(), places->end(),
                                    [&](const PlacedWindow& place) { return place.title == w.record.title; });
        for (auto& [id, other] : toplevels_)
          if (id != w.record.id && other.container == p->container) other = {};
        toplevels_[w.record.id] = {p->pid, p->container};
      }
    }
    std::set<std::int64_t> claimed;
    for (const auto& [id, known] : toplevels_)
      if (known.container != 0) claimed.insert(known.container);
    for (auto& w : joined.windows) {
      KnownToplevel& known = toplevels_[w.record.id];
      KnownToplevel now = known;
      if (places) {
        // By sway's id once known; else by the title, and of two windows of
        // one title the one of the frame's process first.
        auto it = places->end();
        if (known.container != 0) {
          it = std::find_if(places->begin(), places->end(),
                            [&](const PlacedWindow& p) { return p.container == known.container; });
        } else {
          const auto free_titled = [&](const PlacedWindow& p) {
            return p.title == w.record.title && !claimed.contains(p.container);
          };
          it = std::find_if(places->begin(), places->end(),
                            [&](const PlacedWindow& p) { return free_titled(p) && p.pid == w.record.pid; });
          if (it == places->end()) it = std::find_if(places->begin(), places->end(), free_titled);
        }
        if (it != places->end()) {
          now = {it->pid, it->container};
          claimed.insert(it->container);
          if (it->content.width != 0 && it->content.height != 0) {
            w.record.bounds = it->content;
            placed_.insert(wayland::sway_window_id(it->container).value_or(w.record.id));
          }
          places->erase(it);
        }
      } else if (known.pid == 0) {
        known.pid = now.pid = w.record.pid;
      }
      // sway tells every window's process: where it answers, its word holds.
      if (places || now.pid != 0) w.record.pid = now.pid;
      if (const auto id = now.container != 0 ? wayland::sway_window_id(now.container) : std::nullopt) {
        if (joined.focus == w.record.id) joined.focus = id;
        w.record.id = *id;
      }
    }
    if (places) std::erase_if(joined.windows, [](const wayland::Joined& w) { return w.record.pid == 0; });
  }

  std::expected<wayland::JoinedWindows, WindowServerError> read() {
    std::vector<Toplevel> toplevels;
    const bool offered = compositor_ != nullptr && compositor_->offers_toplevels();
    if (compositor_ != nullptr) {
      if (!compositor_->sync()) return std::unexpected(WindowServerError::connection_lost);
      toplevels = compositor_->toplevels();
    }
    std::vector<Frame> frames;
    if (frames_available_) frames = frames_.read();
    std::vector<pid_t> x11_pids;
    std::vector<std::string> x11_titles;
    if (x11_) {
      if (auto list = x11_->windows()) {
        for (const auto& w : *list) {
          if (w.pid != 0) x11_pids.push_back(w.pid);
          x11_titles.push_back(w.title);
        }
      }
    }
    auto joined = wayland::join_windows(offered, toplevels, frames, x11_pids, x11_titles);
    placed_.clear();
    if (offered) join_placements(joined, toplevels);
    // A LibreOffice window is left out until its title tells which program
    // it is (see office_program): the router classifies a window once, by
    // the identity it first sees.
    std::erase_if(joined.windows, [&](const wayland::Joined& w) { return is_office(w) && !office_program(w); });
    if (joined.focus && std::none_of(joined.windows.begin(), joined.windows.end(),
                                     [&](const wayland::Joined& w) { return w.record.id == *joined.focus; }))
      joined.focus.reset();
    std::set<pid_t> alive;
    for (auto& w : joined.windows) {
      if (w.record.pid != 0) alive.insert(w.record.pid);
      name(w);
    }
    gtk_ids_.forget_all_but(alive);
    return joined;
  }

  // The same order as for an X11 window, from what Wayland tells: the GTK
  // application id from the session bus, the program name in place of
  // WM_CLASS (GTK's class is its program name with a capital first letter).
  void name(wayland::Joined& w) {
    WindowClues clues;
    clues.gtk_application_id = gtk_ids_.of(w.record.pid);
    // An accessible application's name may be its display name
    // ("Chromium"); its program name, the class's instance part, is the same
    // in lower case.
    clues.wm_class_instance = !w.compositor_id.empty() ? w.compositor_id : w.program;
    clues.wm_class = clues.wm_class_instance;
    if (!clues.wm_class.empty() && clues.wm_class.find('.') == std::string::npos) {
      char& first = clues.wm_class.front();
      if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
      char& lower = clues.wm_class_instance.front();
      if (w.compositor_id.empty() && lower >= 'A' && lower <= 'Z') lower = static_cast<char>(lower - 'A' + 'a');
    }
    if (w.record.pid > 0) clues.pid = w.record.pid;
    if (auto office = office_program(w)) clues.wm_class = clues.wm_class_instance = *office;
    w.record.app_id = office_program(w).value_or(application_id(clues, proc_, entries_).id);
    w.record.app_name = clues.wm_class;
    if (w.record.app_name.empty() && w.record.pid > 0) {
      if (auto process = proc_.process(w.record.pid)) w.record.app_name = std::move(process->name);
    }
  }

  // LibreOffice runs all its programs in one process and, on Wayland, names
  // a window's program only in its title: its application id stays the one
  // of the window it opened first (the start centre). "report.odt -
  // LibreOffice Writer" is the word processor's window, as its class tells
  // on X11: the installed desktop id "libreoffice-writer".
  static bool is_office(const wayland::Joined& w) {
    return w.program == "soffice" || w.compositor_id.starts_with("libreoffice");
  }
  std::optional<std::string> office_program(const wayland::Joined& w) const {
    if (!is_office(w)) return std::nullopt;
    constexpr std::string_view marker = " - LibreOffice ";
    const auto at = w.record.title.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    std::string id = "libreoffice-";
    for (const char c : std::string_view(w.record.title).substr(at + marker.size()))
      id += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!entries_.installed(id)) return std::nullopt;
    return id;
  }

  std::mutex mutex_;
  std::unique_ptr<Compositor> compositor_;
  bool frames_available_ = false;
  AccessibleFrames frames_;
  ApplicationIds gtk_ids_;
  std::unique_ptr<WindowServer> x11_;
  ProcReader proc_;
  DesktopEntries entries_;
  // The windows whose place on their output the last read told.
  std::set<std::uint64_t> placed_;
  // What was learnt of each listed toplevel, by its id in the compositor's list.
  struct KnownToplevel {
    pid_t pid = 0;
    std::int64_t container = 0;  // sway's id of it; 0 while unknown
  };
  std::map<std::uint64_t, KnownToplevel> toplevels_;
  std::optional<Pictures> pictures_;
};

}  // namespace

std::expected<std::unique_ptr<WindowServer>, WindowServerError> open_wayland_window_server() {
  auto compositor = Compositor::connect();
  const bool frames = AccessibleFrames::available();
  std::unique_ptr<WindowServer> x11;
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    if (auto opened = open_x11_window_server()) x11 = std::move(*opened);
  }
  if (compositor == nullptr && !frames) {
    if (x11) return x11;
    return std::unexpected(WindowServerError::unavailable);
  }
  return std::make_unique<WaylandWindowServer>(std::move(compositor), frames, std::move(x11));
}

}  // namespace platform
