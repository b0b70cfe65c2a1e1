#include "kestrin/shell/gtk_shell.hpp"
#include <gdk/gdkwayland.h>
#include <gtk-layer-shell.h>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "kestrin/runtime/assets.hpp"
#include "kestrin/shell/bridge.hpp"
#include "kestrin/shell/dialog_gtk.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace {

// The answer of a toolkit call once the loop has ended.
ShellError stopped() {
  return ShellError{"the window system has stopped"};
}

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

}  // namespace

// --- the toolkit's thread ------------------------------------------------------------

struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
  std::thread::id ui_thread = std::this_thread::get_id();
  GtkShellOptions options;
  GMainLoop* loop = nullptr;
  std::atomic<bool> ended{false};

  std::mutex app_mutex;
  std::optional<AppHandle> app;

  WebKitWebContext* context = nullptr;
  // The main window's view, handed to an automation session.
  WebKitWebView* automation_view = nullptr;

  [[nodiscard]] bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  // The main window's view for an automation session. A driver can ask for
  // it while the setup hook still runs on the application's thread, before
  // the window exists: the window is created through this thread's loop, so
  // the loop runs here until it is there (at most a minute).
  WebKitWebView* await_automation_view() {
    const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    // Wakes the loop now and then, so the deadline is seen without events.
    const guint tick = g_timeout_add(
        100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (automation_view == nullptr && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return automation_view;
  }

  // Runs `fn` on the toolkit's thread without waiting; false (and `fn`
  // dropped) once the loop has ended.
  bool post(std::function<void()> fn) {
    if (ended) return false;
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }

  // Runs `fn` (answering a ShellResult) on the toolkit's thread and waits for
  // it; answers "stopped" when the loop ends first.
  template <class F>
  auto call(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_ui_thread()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (ended) return std::unexpected(stopped());
    return future.get();
  }

  std::optional<AppHandle> app_handle() {
    std::lock_guard lock(app_mutex);
    return app;
  }

  void make_context(const std::optional<std::filesystem::path>& data_dir);
};

namespace {

// Serves the embedded assets under the internal origin.
void serve_request(WebKitURISchemeRequest* request, gpointer) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = asset_request_path(uri != nullptr ? uri : "");
  if (!path) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, path.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto asset = serve_asset(embedded_assets(), *path);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().display().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(asset->bytes.size());
  auto* owned = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream.get(), size, asset->mime_type.c_str());
}

}  // namespace

void GtkShell::Impl::make_context(const std::optional<std::filesystem::path>& data_dir) {
  GObjectPtr<WebKitWebsiteDataManager> manager;
  if (data_dir) {
    // The web view keeps the session's tokens, the preferences and pending
    // sign-in links in these folders, written by the web engine's own
    // processes, which take this program's file-creation mask when they
    // start. Everything the program creates is the user's alone, so the mask
    // leaves nothing to the group or others, for those processes and for
    // this one.
    ::umask(S_IRWXG | S_IRWXO);
    const std::string base = (*data_dir / "webview").string();
    const std::string cache = (*data_dir / "webview-cache").string();
    manager.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr));
  } else {
    manager.reset(webkit_website_data_manager_new_ephemeral());
  }
  context = webkit_web_context_new_with_website_data_manager(manager.get());
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "kestrin");
                       webkit_application_info_set_version(info, 0, 3, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          return static_cast<Impl*>(d)->await_automation_view();
                                        }),
                                        data);
                     }),
                     this);
  }
}

// --- one window ----------------------------------------------------------------------

namespace {

class WebViewWindow final : public Window, public std::enable_shared_from_this<WebViewWindow> {
 public:
  WebViewWindow(std::shared_ptr<GtkShell::Impl> shell, WindowConfig config, WindowEventHandler notify)
      : shell_(std::move(shell)),
        config_(std::move(config)),
        app_notify_(std::move(notify)),
        token_(new_bridge_token()) {}

  ~WebViewWindow() override {
    if (window_ == nullptr || shell_->ended) return;
    // The toolkit's handlers hold this object's address: they are cut off
    // before the widgets go, so none of them runs on a freed window.
    GtkWidget* widget = window_;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    const void* self = this;
    auto release = [widget, content, self] {
      g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           const_cast<void*>(self));
      g_signal_handlers_disconnect_matched(content, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           const_cast<void*>(self));
      gtk_widget_destroy(widget);
    };
    if (shell_->on_ui_thread()) release();
    else shell_->post(release);
  }

  // On the toolkit's thread.
  ShellResult<void> build();

  [[nodiscard]] const std::string& label() const override { return config_.label; }
  [[nodiscard]] const WindowConfig& config() const override { return config_; }

  ShellResult<void> show() override {
    return act([](WebViewWindow& w) {
      gtk_widget_show_all(w.window_);
      if (w.config_.focus) gtk_window_present(GTK_WINDOW(w.window_));
    });
  }
  ShellResult<void> hide() override {
    return act([](WebViewWindow& w) { gtk_widget_hide(w.window_); });
  }
  ShellResult<void> minimize() override {
    return act([](WebViewWindow& w) {
      gtk_window_iconify(GTK_WINDOW(w.window_));
      // Without a window manager nothing reports the change; the request stands.
      w.minimized_ = true;
    });
  }
  ShellResult<void> unminimize() override {
    return act([](WebViewWindow& w) {
      gtk_window_deiconify(GTK_WINDOW(w.window_));
      w.minimized_ = false;
    });
  }
  ShellResult<void> maximize() override {
    return act([](WebViewWindow& w) { gtk_window_maximize(GTK_WINDOW(w.window_)); });
  }
  ShellResult<void> unmaximize() override {
    return act([](WebViewWindow& w) { gtk_window_unmaximize(GTK_WINDOW(w.window_)); });
  }
  ShellResult<void> set_focus(std::uint32_t event_time = 0) override {
    return act([event_time](WebViewWindow& w) {
      if (!w.config_.focusable) return;
      const guint32 time = event_time != 0 ? event_time : GDK_CURRENT_TIME;
      gtk_window_present_with_time(GTK_WINDOW(w.window_), time);
      if (GdkWindow* gdk = gtk_widget_get_window(w.window_)) gdk_window_focus(gdk, time);
    });
  }
  void set_activation_token(std::string_view token) override {
    (void)act([token = std::string(token)](WebViewWindow& w) {
      // The toolkit hands it to the compositor with the next present.
      gtk_window_set_startup_id(GTK_WINDOW(w.window_), token.c_str());
    });
  }
  ShellResult<void> set_position(LogicalPosition p) override {
    return act([p](WebViewWindow& w) {
      if (w.layer_) {
        // An overlay on the output: anchored to its top-left corner, the
        // margins are the position.
        w.layer_position_ = p;
        gtk_layer_set_margin(GTK_WINDOW(w.window_), GTK_LAYER_SHELL_EDGE_LEFT, static_cast<int>(p.x));
        gtk_layer_set_margin(GTK_WINDOW(w.window_), GTK_LAYER_SHELL_EDGE_TOP, static_cast<int>(p.y));
        w.report_geometry();
        return;
      }
      gtk_window_move(GTK_WINDOW(w.window_), static_cast<gint>(p.x), static_cast<gint>(p.y));
    });
  }
  ShellResult<void> set_size(LogicalSize size) override {
    return act([size](WebViewWindow& w) {
      LogicalSize s = w.clamp(size);
      gtk_window_resize(GTK_WINDOW(w.window_), static_cast<gint>(s.width), static_cast<gint>(s.height));
    });
  }
  ShellResult<void> set_ignore_cursor_events(bool ignore) override {
    return act([ignore](WebViewWindow& w) {
      GdkWindow* gdk = gtk_widget_get_window(w.window_);
      if (gdk == nullptr) return;
      if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
        cairo_region_destroy(empty);
      } else {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
      }
    });
  }
  ShellResult<void> start_dragging() override {
    return act([](WebViewWindow& w) {
      GdkDisplay* display = gtk_widget_get_display(w.window_);
      GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return;
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w.window_), 1, x, y, GDK_CURRENT_TIME);
    });
  }
  ShellResult<void> destroy() override {
    return act([](WebViewWindow& w) { gtk_widget_destroy(w.window_); });
  }

  ShellResult<bool> is_visible() const override {
    return query<bool>([](const WebViewWindow& w) { return static_cast<bool>(gtk_widget_get_visible(w.window_)); });
  }
  ShellResult<bool> is_minimized() const override {
    return query<bool>([](const WebViewWindow& w) { return w.minimized_; });
  }
  ShellResult<bool> is_maximized() const override {
    return query<bool>(
        [](const WebViewWindow& w) { return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w.window_))); });
  }
  ShellResult<bool> is_focused() const override {
    return query<bool>([](const WebViewWindow& w) { return w.focused_; });
  }
  ShellResult<LogicalPosition> outer_position() const override {
    return query<LogicalPosition>([](const WebViewWindow& w) { return w.outer_corner(); });
  }
  ShellResult<LogicalPosition> inner_position() const override {
    return query<LogicalPosition>([](const WebViewWindow& w) {
      // Where the page's top-left corner is on the screen.
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.view_));
      if (gdk == nullptr) {
        gint x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w.window_), &x, &y);
        return LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
      }
      gint x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      GtkAllocation at{};
      gtk_widget_get_allocation(GTK_WIDGET(w.view_), &at);
      if (!gtk_widget_get_has_window(GTK_WIDGET(w.view_))) {
        x += at.x;
        y += at.y;
      }
      return LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
    });
  }
  ShellResult<LogicalSize> outer_size() const override {
    return query<LogicalSize>([](const WebViewWindow& w) {
      GdkWindow* gdk = gtk_widget_get_window(w.window_);
      if (gdk != nullptr && !w.draws_own_frame()) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return LogicalSize{static_cast<double>(frame.width), static_cast<double>(frame.height)};
      }
      gint width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
      return LogicalSize{static_cast<double>(width), static_cast<double>(height)};
    });
  }
  ShellResult<LogicalSize> inner_size() const override {
    return query<LogicalSize>([](const WebViewWindow& w) {
      gint width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
      return LogicalSize{static_cast<double>(width), static_cast<double>(height)};
    });
  }
  ShellResult<double> scale_factor() const override {
    return query<double>(
        [](const WebViewWindow& w) { return static_cast<double>(gtk_widget_get_scale_factor(w.window_)); });
  }

  void on_window_event(WindowEventHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  bool watch_surface_pointer(SurfacePointerHandler handler) override {
    auto held = std::make_shared<SurfacePointerHandler>(std::move(handler));
    auto watched = act([held](WebViewWindow& w) {
      // Seen before the page's own handlers, which keep the events they use.
      GtkEventController* motion = gtk_event_controller_motion_new(w.window_);
      gtk_event_controller_set_propagation_phase(motion, GTK_PHASE_CAPTURE);
      auto* data = new std::shared_ptr<SurfacePointerHandler>(held);
      const auto at = +[](GtkEventControllerMotion*, double x, double y, gpointer d) {
        (**static_cast<std::shared_ptr<SurfacePointerHandler>*>(d))(LogicalPosition{x, y});
      };
      g_signal_connect_data(
          motion, "enter", G_CALLBACK(at), data,
          +[](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<SurfacePointerHandler>*>(d); },
          GConnectFlags{});
      g_signal_connect(motion, "motion", G_CALLBACK(at), data);
      g_signal_connect(motion, "leave", G_CALLBACK(+[](GtkEventControllerMotion*, gpointer d) {
                         (**static_cast<std::shared_ptr<SurfacePointerHandler>*>(d))(std::nullopt);
                       }),
                       data);
      // Lives as long as the window.
      g_object_set_data_full(G_OBJECT(w.window_), "kestrin-pointer-watch", motion, g_object_unref);
    });
    return watched.has_value();
  }

  void deliver(const Event& event) override {
    std::weak_ptr<WebViewWindow> weak = weak_from_this();
    shell_->post([weak, script = event_script(event)] {
      if (auto w = weak.lock()) w->run_script(script);
    });
  }

 private:
  // The frame's corner once the window is on screen; before that, and for a
  // frame the toolkit draws itself (whose window also holds an invisible
  // margin for resizing), where it was asked to go.
  [[nodiscard]] LogicalPosition outer_corner() const {
    if (layer_) return layer_position_;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk != nullptr && !draws_own_frame()) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return LogicalPosition{static_cast<double>(frame.x), static_cast<double>(frame.y)};
    }
    gint x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
  }

  // After the window server reconfigured the window: a move of its outer
  // corner is reported once, in physical pixels (a resize alone is none).
  void report_geometry() {
    const int scale = gtk_widget_get_scale_factor(window_);
    const LogicalPosition at = outer_corner();
    const PhysicalPosition now{static_cast<std::int32_t>(at.x) * scale, static_cast<std::int32_t>(at.y) * scale};
    if (reported_position_ == now) return;
    reported_position_ = now;
    notify({.label = config_.label, .kind = WindowEventKind::Moved, .position = now});
  }

  void report_scale() {
    const int scale = gtk_widget_get_scale_factor(window_);
    if (reported_scale_ == scale) return;
    reported_scale_ = scale;
    notify({.label = config_.label,
            .kind = WindowEventKind::ScaleFactorChanged,
            .scale_factor = static_cast<double>(scale)});
    // The same logical corner lies elsewhere in physical pixels.
    report_geometry();
  }

  // Whether the toolkit draws the window's frame (client-side decorations).
  [[nodiscard]] bool draws_own_frame() const {
    GtkStyleContext* style = gtk_widget_get_style_context(window_);
    return gtk_style_context_has_class(style, "csd") || gtk_style_context_has_class(style, "solid-csd");
  }

  // An overlay layer surface of the compositor (the widget where layer-shell
  // is offered): placed by its margins, its position known only to us.
  bool layer_ = false;
  LogicalPosition layer_position_{};

  [[nodiscard]] ShellError gone() const { return ShellError{"window " + config_.label + " was destroyed"}; }

  template <class F>
  ShellResult<void> act(F fn) {
    return shell_->call([this, fn]() -> ShellResult<void> {
      if (destroyed_) return std::unexpected(gone());
      fn(*this);
      return {};
    });
  }
  template <class T, class F>
  ShellResult<T> query(F fn) const {
    return shell_->call([this, fn]() -> ShellResult<T> {
      if (destroyed_) return std::unexpected(gone());
      return fn(*this);
    });
  }

  [[nodiscard]] LogicalSize clamp(LogicalSize s) const {
    if (config_.min_width) s.width = std::max(s.width, *config_.min_width);
    if (config_.min_height) s.height = std::max(s.height, *config_.min_height);
    if (config_.max_width) s.width = std::min(s.width, *config_.max_width);
    if (config_.max_height) s.height = std::min(s.height, *config_.max_height);
    return s;
  }

  void notify(WindowEvent event) {
    WindowEventHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(event);
    if (app_notify_) app_notify_(event);
  }

  void run_script(const std::string& script) {
    if (destroyed_ || view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // Files dragged in from the desktop. The web view never sees them (it would
  // replace the page with a dropped file): the main window's page hears of
  // them as events with the files' paths; other windows refuse them. Drags
  // inside the page, and drags that carry no URI list, stay the web view's.
  static bool is_file_drag(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next)
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
  }
  [[nodiscard]] bool takes_drops() const { return config_.label == "main"; }
  void emit_drag(std::string_view event, std::string payload) {
    if (auto app = shell_->app_handle()) app->emit_to(config_.label, event, std::move(payload));
  }

  void install_file_drop() {
    GtkWidget* view = GTK_WIDGET(view_);
    g_signal_connect(
        view, "drag-motion",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) -> gboolean {
          auto* w = static_cast<WebViewWindow*>(data);
          if (!is_file_drag(context)) return FALSE;
          if (!w->takes_drops()) {
            gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
            return TRUE;
          }
          const bool entering = !w->file_drag_;
          w->file_drag_ = true;
          w->emit_drag(entering ? kDragEnterEvent : kDragOverEvent, drag_payload({}, x, y));
          gdk_drag_status(context, GDK_ACTION_COPY, time);
          return TRUE;
        }),
        this);
    g_signal_connect(view, "drag-leave",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
                       auto* w = static_cast<WebViewWindow*>(data);
                       if (!is_file_drag(context)) return;
                       g_signal_stop_emission_by_name(widget, "drag-leave");
                       if (!w->file_drag_) return;
                       w->file_drag_ = false;
                       w->emit_drag(kDragLeaveEvent, "null");
                     }),
                     this);
    g_signal_connect(view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                    gpointer data) -> gboolean {
                       auto* w = static_cast<WebViewWindow*>(data);
                       if (!is_file_drag(context)) return FALSE;
                       if (!w->takes_drops()) {
                         gtk_drag_finish(context, FALSE, FALSE, time);
                         return TRUE;
                       }
                       w->drop_at_ = std::make_pair(x, y);
                       gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                    guint, guint time, gpointer data) {
                       auto* w = static_cast<WebViewWindow*>(data);
                       if (!is_file_drag(context) || !w->takes_drops()) return;
                       if (gtk_selection_data_get_target(selection) != gdk_atom_intern_static_string("text/uri-list"))
                         return;
                       g_signal_stop_emission_by_name(widget, "drag-data-received");
                       w->file_drag_ = false;
                       const gint length = gtk_selection_data_get_length(selection);
                       const guchar* bytes = gtk_selection_data_get_data(selection);
                       std::vector<std::string> paths;
                       if (length > 0 && bytes != nullptr)
                         paths = dropped_file_paths(
                             std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
                       gtk_drag_finish(context, paths.empty() ? FALSE : TRUE, FALSE, time);
                       w->emit_drag(kDragDropEvent, drag_payload(paths, w->drop_at_.first, w->drop_at_.second));
                     }),
                     this);
  }

  // A message of the page: accepted only from a page of our origin that
  // knows this window's token.
  void on_message(const std::string& text) {
    const gchar* uri = webkit_web_view_get_uri(view_);
    if (uri == nullptr || !asset_request_path(uri)) {
      support::log::write_line(support::log::Stream::err,
                               fmt::format("[bridge] call from a page outside the application refused"));
      return;
    }
    auto call = parse_bridge_message(text, token_);
    if (!call) {
      support::log::write_line(support::log::Stream::err, fmt::format("[bridge] message refused: {}", call.error()));
      return;
    }
    auto app = shell_->app_handle();
    std::weak_ptr<WebViewWindow> weak = weak_from_this();
    std::shared_ptr<GtkShell::Impl> shell = shell_;
    const std::uint64_t id = call->id;
    Invocation invocation;
    invocation.command = std::move(call->cmd);
    invocation.args = std::move(call->args);
    invocation.caller = Caller{config_.label, config_.label};
    invocation.origin = CallOrigin::local();
    invocation.reply = Reply([weak, shell, id](InvokeResponse response) {
      shell->post([weak, script = reply_script(id, response)] {
        if (auto w = weak.lock()) w->run_script(script);
      });
    });
    if (!app) {
      invocation.reply.reject_text("the application is not ready");
      return;
    }
    app->invoke(std::move(invocation));
  }

  // The steps of build(), in their order, and the toolkit's handlers they
  // connect.
  void create_window();
  void set_size_limits();
  void make_overlay_layer();
  GObjectPtr<WebKitUserContentManager> make_bridge();
  void create_view(WebKitUserContentManager* content);
  void install_navigation_policy();
  void place_view();
  void connect_window_signals();
  void show_as_configured();
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data);
  static void on_scale_factor(GObject*, GParamSpec*, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);

  const std::shared_ptr<GtkShell::Impl> shell_;
  const WindowConfig config_;
  const WindowEventHandler app_notify_;
  const std::string token_;
  std::mutex mutex_;
  WindowEventHandler handler_;

  // Toolkit state, touched on the toolkit's thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool destroyed_ = false;
  bool minimized_ = false;
  bool focused_ = false;
  bool file_drag_ = false;
  std::pair<gint, gint> drop_at_{0, 0};
  std::optional<PhysicalPosition> reported_position_;
  int reported_scale_ = 0;
};

ShellResult<void> WebViewWindow::build() {
  create_window();
  GObjectPtr<WebKitUserContentManager> content = make_bridge();
  create_view(content.get());
  install_navigation_policy();
  install_file_drop();
  place_view();
  connect_window_signals();
  webkit_web_view_load_uri(view_, app_url(config_.url).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  show_as_configured();
  return {};
}

// The top-level window with the configured title, size limits and manners.
void WebViewWindow::create_window() {
  const WindowConfig& c = config_;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, c.title.c_str());
  gtk_window_set_default_size(win, static_cast<gint>(c.width), static_cast<gint>(c.height));
  set_size_limits();
  gtk_window_set_deletable(win, c.closable);
  gtk_window_set_decorated(win, c.decorations);
  gtk_window_set_keep_above(win, c.always_on_top);
  gtk_window_set_keep_below(win, c.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, c.skip_taskbar);
  gtk_window_set_accept_focus(win, c.focusable);
  gtk_window_set_focus_on_map(win, c.focus && c.focusable);
  if (c.visible_on_all_workspaces) gtk_window_stick(win);
  const auto& overlays = shell_->options.overlay_windows;
  if (std::find(overlays.begin(), overlays.end(), c.label) != overlays.end() &&
      GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()) && gtk_layer_is_supported())
    make_overlay_layer();
  if (c.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (c.x && c.y) gtk_window_move(win, static_cast<gint>(*c.x), static_cast<gint>(*c.y));
  if (c.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
}

void WebViewWindow::set_size_limits() {
  const WindowConfig& c = config_;
  GdkGeometry geometry{};
  int hints = 0;
  if (c.min_width || c.min_height) {
    geometry.min_width = static_cast<gint>(c.min_width.value_or(0));
    geometry.min_height = static_cast<gint>(c.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_width || c.max_height) {
    geometry.max_width = static_cast<gint>(c.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<gint>(c.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (!c.resizable) {
    // Held at its configured size: a window the toolkit may not resize takes
    // its web view's natural size instead (200 pixels high, not the widget's 40).
    geometry.min_width = geometry.max_width = static_cast<gint>(c.width);
    geometry.min_height = geometry.max_height = static_cast<gint>(c.height);
    hints = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  }
  if (hints != 0)
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

// A Wayland client may not place its windows; where the compositor offers
// layer-shell (wlroots, KDE) the window is an overlay it keeps above every
// other window, at the margins the program gives it.
void WebViewWindow::make_overlay_layer() {
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_layer_init_for_window(win);
  gtk_layer_set_namespace(win, "kestrin-widget");
  gtk_layer_set_layer(win, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
  gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_keyboard_mode(win, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  // A layer surface holding only a web view is never drawn unless the
  // window asks for its size.
  gtk_widget_set_size_request(window_, static_cast<gint>(config_.width), static_cast<gint>(config_.height));
  layer_ = true;
}

// The bridge: injected into our own top-level documents only; the page's
// messages arrive at on_message.
GObjectPtr<WebKitUserContentManager> WebViewWindow::make_bridge() {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(config_.label, token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);
  const std::string channel(kBridgeChannel);
  webkit_user_content_manager_register_script_message_handler(content.get(), channel.c_str());
  g_signal_connect(content.get(), ("script-message-received::" + channel).c_str(), G_CALLBACK(on_script_message), this);
  return content;
}

void WebViewWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  static_cast<WebViewWindow*>(data)->on_message(text);
  g_free(text);
}

// The web view over the bridge, with the configured background and settings.
void WebViewWindow::create_view(WebKitUserContentManager* content) {
  const WindowConfig& c = config_;
  const bool automated = shell_->options.automation && c.label == "main";
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_->context, "user-content-manager",
                                       content, "is-controlled-by-automation", automated, nullptr));
  if (automated) shell_->automation_view = view_;
  if (c.transparent || c.background_color) {
    const Rgba bg = c.background_color.value_or(Rgba{0, 0, 0, 0});
    GdkRGBA rgba{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, !c.javascript_disabled);
  if (c.devtools) webkit_settings_set_enable_developer_extras(settings, *c.devtools);
  if (c.user_agent) webkit_settings_set_user_agent(settings, c.user_agent->c_str());
  // A driven window writes its page's console to standard output, where the
  // tests driving it read what the page logged.
  if (automated) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
}

// Only the embedded assets are shown; anything else is refused, and no page
// opens windows of its own.
void WebViewWindow::install_navigation_policy() {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
}

gboolean WebViewWindow::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && navigation_allowed(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The web view into the window: under a floating title bar with an overlay
// title bar style, else on its own.
void WebViewWindow::place_view() {
  const WindowConfig& c = config_;
  if (!(c.decorations && c.title_bar_style == TitleBarStyle::Overlay)) {
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    return;
  }
  // The page runs up to the window's top edge: the toolkit draws the frame
  // itself with an empty title bar, and the window buttons float over the
  // page's top-left corner, where the interface leaves room for them. The
  // page's own top bar moves the window (start_dragging).
  // A title bar that is never shown takes no room; the window still draws
  // its own frame, so it keeps its edges for resizing.
  GtkWidget* empty = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(empty, TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window_), empty);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  GtkWidget* buttons = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(buttons), TRUE);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(buttons), "close,minimize,maximize:");
  if (!c.hidden_title) gtk_header_bar_set_title(GTK_HEADER_BAR(buttons), c.title.c_str());
  gtk_widget_set_halign(buttons, GTK_ALIGN_START);
  gtk_widget_set_valign(buttons, GTK_ALIGN_START);
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(
      css.get(), "headerbar { background: none; border: none; box-shadow: none; min-height: 0; padding: 6px 10px; }",
      -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(buttons), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
  gtk_widget_show_all(overlay);
  gtk_container_add(GTK_CONTAINER(window_), overlay);
}

// Focus, minimizing, moves and resizes, the scale factor, a close request
// and the window's end, each told to the program.
void WebViewWindow::connect_window_signals() {
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  reported_scale_ = gtk_widget_get_scale_factor(window_);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_factor), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

gboolean WebViewWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WebViewWindow*>(data);
  w->focused_ = true;
  w->notify({w->config_.label, WindowEventKind::Focused, true});
  return FALSE;
}

gboolean WebViewWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WebViewWindow*>(data);
  w->focused_ = false;
  w->notify({w->config_.label, WindowEventKind::Focused, false});
  return FALSE;
}

gboolean WebViewWindow::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* w = static_cast<WebViewWindow*>(data);
  if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0)
    w->minimized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean WebViewWindow::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebViewWindow*>(data)->report_geometry();
  return FALSE;
}

void WebViewWindow::on_scale_factor(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<WebViewWindow*>(data);
  if (!w->destroyed_) w->report_scale();
}

gboolean WebViewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WebViewWindow*>(data);
  w->notify({w->config_.label, WindowEventKind::CloseRequested, false});
  const auto& hide = w->shell_->options.hide_on_close;
  if (std::find(hide.begin(), hide.end(), w->config_.label) == hide.end()) return FALSE;
  // The close becomes a hide; the window and its page live on.
  gtk_widget_hide(w->window_);
  return TRUE;
}

void WebViewWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WebViewWindow*>(data);
  if (w->destroyed_) return;
  w->destroyed_ = true;
  w->focused_ = false;
  if (w->shell_->automation_view == w->view_) w->shell_->automation_view = nullptr;
  w->view_ = nullptr;
  w->window_ = nullptr;
  w->notify({w->config_.label, WindowEventKind::Destroyed, false});
}

// Maximized, full screen and shown as the configuration asks.
void WebViewWindow::show_as_configured() {
  const WindowConfig& c = config_;
  GtkWindow* win = GTK_WINDOW(window_);
  if (c.maximized) gtk_window_maximize(win);
  if (c.fullscreen) gtk_window_fullscreen(win);
  if (c.visible) {
    gtk_widget_show(window_);
    if (c.focus && c.focusable) gtk_window_present(win);
  }
}

}  // namespace

// --- GtkShell ------------------------------------------------------------------------

ShellResult<std::shared_ptr<GtkShell>> GtkShell::open(int& argc, char**& argv, GtkShellOptions options) {
  g_set_prgname("kestrin");
  if (!gtk_init_check(&argc, &argv)) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0')
      return std::unexpected(ShellError{fmt::format("cannot open Wayland display {}", wayland)});
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(ShellError{display != nullptr && *display != '\0'
                                          ? fmt::format("cannot open display {}", display)
                                          : std::string("no display (DISPLAY is not set)")});
  }
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->loop = g_main_loop_new(nullptr, FALSE);
  return std::shared_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

GtkShell::~GtkShell() {
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
}

WindowFactory GtkShell::factory() {
  std::shared_ptr<Impl> impl = impl_;
  return [impl](const WindowConfig& config, WindowEventHandler notify) -> ShellResult<std::shared_ptr<Window>> {
    return impl->call([&]() -> ShellResult<std::shared_ptr<Window>> {
      if (impl->context == nullptr) impl->make_context(std::nullopt);
      auto window = std::make_shared<WebViewWindow>(impl, config, std::move(notify));
      if (auto ok = window->build(); !ok) return std::unexpected(ok.error());
      return window;
    });
  };
}

void GtkShell::attach(AppHandle app) {
  auto dir = app.app_data_dir();
  {
    std::lock_guard lock(impl_->app_mutex);
    impl_->app = std::move(app);
  }
  if (impl_->context == nullptr) impl_->make_context(dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt);
}

void GtkShell::run() {
  g_main_loop_run(impl_->loop);
  impl_->ended = true;
  close_gtk_dialogs();
}

std::shared_ptr<DialogBackend> GtkShell::dialogs() {
  std::weak_ptr<Impl> weak = impl_;
  return gtk_dialogs([weak](std::function<void()> fn) {
    auto impl = weak.lock();
    return impl && impl->post(std::move(fn));
  });
}

std::vector<ShellMonitor> GtkShell::monitors() {
  using Answer = std::expected<std::vector<ShellMonitor>, ShellError>;
  auto answer = impl_->call([]() -> Answer {
    std::vector<ShellMonitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    bool any_primary = false;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle at{};
      gdk_monitor_get_geometry(monitor, &at);
      const bool primary = gdk_monitor_is_primary(monitor) != FALSE;
      any_primary = any_primary || primary;
      out.push_back(
          {at.x, at.y, at.width, at.height, static_cast<double>(gdk_monitor_get_scale_factor(monitor)), primary});
    }
    if (!any_primary && !out.empty()) out.front().primary = true;
    return out;
  });
  return answer ? *answer : std::vector<ShellMonitor>{};
}

void GtkShell::quit() {
  // Queued, so a quit asked for before the loop runs still ends it.
  g_idle_add(
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
}

}  // namespace kestrin
