// Global shortcuts through the desktop portal (org.freedesktop.portal
// .GlobalShortcuts on the session bus), for Wayland desktops, where no program
// may grab a key for the whole desktop. The program's shortcuts are bound as
// one set in one portal session: a change closes the session and binds the new
// set in a fresh one, and the desktop asks the user to confirm or change the
// keys. Each activation and deactivation of a bound shortcut reaches its
// handler as a press and a release.
#include <X11/Xlib.h>
#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "platform/global_hotkeys.hpp"
#include "support/ascii.hpp"
#include "support/log.hpp"

namespace platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// How long a portal call may take to answer, and how long a session's
// creation may take to be reported.
constexpr int kCallTimeoutMs = 10'000;
constexpr auto kSessionWait = std::chrono::seconds(10);
// The desktop may ask the user before it binds; a registration waits this
// long for the answer and is taken as bound when none came (the late answer
// is still heard: a refusal then drops the set).
constexpr auto kBindWait = std::chrono::seconds(5);

// A binding the desktop refused after the registration returned, told
// where the program's own shortcut failures go.
constexpr support::log::Channel kHotkeyErr{"[hotkey]", support::log::Stream::err};

std::string error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The part of a request's or session's object path that names this
// connection: its unique name without the colon, dots made underscores.
std::string sender_element(GDBusConnection* bus) {
  std::string name = g_dbus_connection_get_unique_name(bus);
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

struct Answer {
  guint32 code = 2;
  GVariant* results = nullptr;  // a{sv}, owned
};

class PortalGlobalHotkeys final : public GlobalHotkeys {
 public:
  explicit PortalGlobalHotkeys(GDBusConnection* bus) : bus_(bus), sender_(sender_element(bus)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Signals are delivered on the context that was the thread's default
    // when they were subscribed: the portal thread's own.
    g_main_context_push_thread_default(context_);
    responses_ =
        g_dbus_connection_signal_subscribe(bus_, kPortalName, kRequestInterface, "Response", nullptr, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &PortalGlobalHotkeys::on_response, this, nullptr);
    activated_ = g_dbus_connection_signal_subscribe(bus_, kPortalName, kShortcutsInterface, "Activated", kPortalPath,
                                                    nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    &PortalGlobalHotkeys::on_activation, this, nullptr);
    deactivated_ = g_dbus_connection_signal_subscribe(bus_, kPortalName, kShortcutsInterface, "Deactivated",
                                                      kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                      &PortalGlobalHotkeys::on_activation, this, nullptr);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~PortalGlobalHotkeys() override {
    {
      std::lock_guard lock(mutex_);
      close_session_locked();
    }
    g_dbus_connection_signal_unsubscribe(bus_, responses_);
    g_dbus_connection_signal_unsubscribe(bus_, activated_);
    g_dbus_connection_signal_unsubscribe(bus_, deactivated_);
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    for (auto& [path, answer] : answers_)
      if (answer.results != nullptr) g_variant_unref(answer.results);
    g_object_unref(bus_);
  }

  [[nodiscard]] HotkeyPath path() const override { return HotkeyPath::portal; }

  std::expected<void, HotkeyError> register_hotkey(const Accelerator& accelerator, HotkeyHandler handler) override {
    std::unique_lock lock(mutex_);
    if (handlers_.contains(accelerator))
      return std::unexpected(HotkeyError{HotkeyError::Kind::already_registered, accelerator.text()});
    auto wanted = handlers_;
    wanted.emplace(accelerator, std::make_shared<HotkeyHandler>(std::move(handler)));
    if (auto bound = bind_locked(lock, wanted, accelerator); !bound) {
      // The shortcuts bound before are bound again, alone; when even that
      // fails, none is.
      if (!handlers_.empty() && !bind_locked(lock, handlers_, std::nullopt)) handlers_.clear();
      return bound;
    }
    handlers_ = std::move(wanted);
    return {};
  }

  std::expected<void, HotkeyError> unregister(const Accelerator& accelerator) override {
    std::unique_lock lock(mutex_);
    if (!handlers_.contains(accelerator))
      return std::unexpected(HotkeyError{HotkeyError::Kind::not_registered, accelerator.text()});
    auto wanted = handlers_;
    wanted.erase(accelerator);
    handlers_ = wanted;
    pressed_.erase(accelerator.text());
    // What is left is bound again in a session of its own; the old one,
    // closed, fires nothing more whatever the outcome.
    if (wanted.empty()) {
      close_session_locked();
      return {};
    }
    if (auto bound = bind_locked(lock, wanted, std::nullopt); !bound) {
      handlers_.clear();
      return bound;
    }
    return {};
  }

  std::expected<void, HotkeyError> unregister_all() override {
    std::lock_guard lock(mutex_);
    handlers_.clear();
    pressed_.clear();
    close_session_locked();
    return {};
  }

  [[nodiscard]] bool is_registered(const Accelerator& accelerator) const override {
    std::lock_guard lock(mutex_);
    return handlers_.contains(accelerator);
  }

 private:
  using Handlers = std::map<Accelerator, std::shared_ptr<HotkeyHandler>>;

  std::string next_token() { return fmt::format("kestrin{}", ++serial_); }

  // Calls a method of the portal whose answer is a request object, and waits
  // for that request's Response signal. The request's path is known before
  // the call (its token is ours), so its answer cannot come unseen.
  std::expected<Answer, HotkeyError> request_locked(std::unique_lock<std::mutex>& lock, const char* method,
                                                    GVariant* parameters, const std::string& token,
                                                    std::chrono::seconds wait, bool* timed_out) {
    const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender_, token);
    answers_.erase(path);
    waiting_.insert(path);
    GError* error = nullptr;
    lock.unlock();
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath, kShortcutsInterface, method, parameters,
                                    G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    lock.lock();
    if (reply == nullptr) {
      waiting_.erase(path);
      return std::unexpected(HotkeyError{HotkeyError::Kind::failed,
                                         fmt::format("the desktop portal's {} failed: {}", method, error_text(error))});
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    const std::string answered_path = handle;
    g_variant_unref(reply);
    if (answered_path != path) {
      // An older portal chooses the path itself; its answer is awaited there.
      waiting_.erase(path);
      waiting_.insert(answered_path);
    }
    const bool answered = answer_cv_.wait_for(lock, wait, [&] { return answers_.contains(answered_path); });
    waiting_.erase(answered_path);
    if (!answered) {
      if (timed_out != nullptr) *timed_out = true;
      late_.insert(answered_path);
      return Answer{};
    }
    auto node = answers_.extract(answered_path);
    return node.mapped();
  }

  // Binds `wanted` in a new session, in place of the current one. `added` is
  // the shortcut the caller asks for (named in a refusal).
  std::expected<void, HotkeyError> bind_locked(std::unique_lock<std::mutex>& lock, const Handlers& wanted,
                                               const std::optional<Accelerator>& added) {
    close_session_locked();
    const std::string session_token = next_token();
    const std::string request_token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(request_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    bool late = false;
    auto created =
        request_locked(lock, "CreateSession", g_variant_new("(a{sv})", &options), request_token, kSessionWait, &late);
    if (!created) return std::unexpected(created.error());
    if (late)
      return std::unexpected(HotkeyError{HotkeyError::Kind::failed, "the desktop portal did not open a session"});
    std::string session;
    if (created->results != nullptr) {
      const gchar* handle = nullptr;
      if (g_variant_lookup(created->results, "session_handle", "&s", &handle) ||
          g_variant_lookup(created->results, "session_handle", "&o", &handle))
        session = handle;
      g_variant_unref(created->results);
    }
    if (created->code != 0 || session.empty())
      return std::unexpected(HotkeyError{HotkeyError::Kind::failed, "the desktop portal did not open a session"});
    session_ = session;

    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [accelerator, handler] : wanted) {
      GVariantBuilder info;
      g_variant_builder_init(&info, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&info, "{sv}", "description", g_variant_new_string("Open the chat"));
      g_variant_builder_add(&info, "{sv}", "preferred_trigger",
                            g_variant_new_string(portal_trigger(accelerator).c_str()));
      g_variant_builder_add(&shortcuts, "(sa{sv})", accelerator.text().c_str(), &info);
    }
    const std::string bind_token = next_token();
    GVariantBuilder bind_options;
    g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&bind_options, "{sv}", "handle_token", g_variant_new_string(bind_token.c_str()));
    late = false;
    auto bound = request_locked(lock, "BindShortcuts",
                                g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &bind_options),
                                bind_token, kBindWait, &late);
    if (!bound) {
      close_session_locked();
      return std::unexpected(bound.error());
    }
    if (late) {
      // The desktop is asking the user; the session stands meanwhile.
      bind_session_[fmt::format("{}/request/{}/{}", kPortalPath, sender_, bind_token)] = session;
      return {};
    }
    if (bound->results != nullptr) g_variant_unref(bound->results);
    if (bound->code != 0) {
      close_session_locked();
      return std::unexpected(
          HotkeyError{bound->code == 1 ? HotkeyError::Kind::refused : HotkeyError::Kind::failed,
                      added ? added->text() : std::string("the desktop did not bind the shortcuts")});
    }
    return {};
  }

  void close_session_locked() {
    if (session_.empty()) return;
    // Fire and forget: a session the portal already dropped is gone anyway.
    g_dbus_connection_call(bus_, kPortalName, session_.c_str(), kSessionInterface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
    session_.clear();
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self_pointer) {
    auto* self = static_cast<PortalGlobalHotkeys*>(self_pointer);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    Answer answer;
    g_variant_get(parameters, "(u@a{sv})", &answer.code, &answer.results);
    std::lock_guard lock(self->mutex_);
    if (self->waiting_.contains(path)) {
      self->answers_[path] = answer;
      self->answer_cv_.notify_all();
      return;
    }
    if (self->late_.erase(path) > 0) {
      // A bind the desktop answered after the registration returned: when it
      // was refused, nothing of that session will fire.
      auto session = self->bind_session_.extract(path);
      if (answer.code != 0 && session && session.mapped() == self->session_) {
        support::log::writef(kHotkeyErr, "The desktop did not bind the chat shortcut (answer {})", answer.code);
        self->handlers_.clear();
        self->close_session_locked();
      }
    }
    if (answer.results != nullptr) g_variant_unref(answer.results);
  }

  static void on_activation(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                            GVariant* parameters, gpointer self_pointer) {
    auto* self = static_cast<PortalGlobalHotkeys*>(self_pointer);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    guint64 timestamp = 0;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, &timestamp, nullptr);
    const bool pressed = std::string_view(signal) == "Activated";
    std::shared_ptr<HotkeyHandler> handler;
    Accelerator accelerator;
    {
      std::lock_guard lock(self->mutex_);
      // Only the current session's shortcuts count.
      if (self->session_.empty() || self->session_ != session) return;
      for (const auto& [a, h] : self->handlers_)
        if (a.text() == id) {
          accelerator = a;
          handler = h;
        }
      if (!handler) return;
      // A key held down is one press.
      if (pressed && !self->pressed_.insert(id).second) return;
      if (!pressed && self->pressed_.erase(id) == 0) return;
    }
    // The portal's time is not the display server's: unknown to the handler.
    if (*handler) (*handler)(accelerator, pressed ? HotkeyState::pressed : HotkeyState::released, 0);
  }

  GDBusConnection* bus_;
  const std::string sender_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  guint responses_ = 0;
  guint activated_ = 0;
  guint deactivated_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable answer_cv_;
  Handlers handlers_;
  std::set<std::string> pressed_;
  std::string session_;
  unsigned serial_ = 0;
  std::set<std::string> waiting_;
  std::map<std::string, Answer> answers_;
  std::set<std::string> late_;
  std::map<std::string, std::string> bind_session_;
};

}  // namespace

std::string portal_trigger(const Accelerator& accelerator) {
  std::string out;
  if ((accelerator.modifiers & kControl) != 0) out += "CTRL+";
  if ((accelerator.modifiers & kAlt) != 0) out += "ALT+";
  if ((accelerator.modifiers & kShift) != 0) out += "SHIFT+";
  if ((accelerator.modifiers & kSuper) != 0) out += "LOGO+";
  return out + keysym_name(accelerator);
}

std::string keysym_name(const Accelerator& accelerator) {
  const char* name = XKeysymToString(static_cast<KeySym>(accelerator.keysym));
  std::string key = name != nullptr ? name : accelerator.key;
  // Letters by their lower-case keysym, as the desktops' own bindings name them.
  if (key.size() == 1) key[0] = support::ascii::lower(key[0]);
  return key;
}

std::expected<std::unique_ptr<GlobalHotkeys>, HotkeyError> open_portal_global_hotkeys(const std::string& bus_address) {
  GError* error = nullptr;
  GDBusConnection* bus = bus_address.empty()
                             ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                             : g_dbus_connection_new_for_address_sync(
                                   bus_address.c_str(),
                                   static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                   nullptr, nullptr, &error);
  if (bus == nullptr)
    return std::unexpected(
        HotkeyError{HotkeyError::Kind::unavailable, fmt::format("no session bus ({})", error_text(error))});
  // The interface is there when its version can be read.
  GVariant* version =
      g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (version == nullptr) {
    g_object_unref(bus);
    return std::unexpected(
        HotkeyError{HotkeyError::Kind::unavailable,
                    fmt::format("the desktop portal offers no global shortcuts ({})", error_text(error))});
  }
  g_variant_unref(version);
  return std::make_unique<PortalGlobalHotkeys>(bus);
}

}  // namespace platform
