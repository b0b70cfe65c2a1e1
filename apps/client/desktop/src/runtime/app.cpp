#include "kestrin/runtime/app.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "kestrin/runtime/event_plugin.hpp"

namespace kestrin {

namespace detail {

struct AppCore {
  AppCore()
      : events([this](std::string_view window, const Event& event) {
          if (auto w = find_window(window)) w->deliver(event);
        }) {}

  std::shared_ptr<Window> find_window(std::string_view label) {
    std::lock_guard lock(windows_mutex);
    for (const auto& w : windows)
      if (w->label() == label) return w;
    return nullptr;
  }

  void post(RunEvent event) {
    {
      std::lock_guard lock(loop_mutex);
      queue.push_back(std::move(event));
    }
    loop_cv.notify_one();
  }

  Runtime* runtime() {
    std::lock_guard lock(runtime_mutex);
    if (runtime_closed) return nullptr;
    if (!shared_runtime) shared_runtime = std::make_unique<Runtime>(runtime_threads);
    return shared_runtime.get();
  }

  void close_runtime() {
    std::unique_ptr<Runtime> rt;
    {
      std::lock_guard lock(runtime_mutex);
      runtime_closed = true;
      rt = std::move(shared_runtime);
    }
    if (rt) rt->shutdown();
  }

  AppContext context;
  StateRegistry states;
  EventBus events;

  std::mutex windows_mutex;
  std::vector<std::shared_ptr<Window>> windows;

  std::vector<std::shared_ptr<Plugin>> plugins;
  InvokeHandler invoke_handler;
  SetupHook setup;
  WindowFactory window_factory = HeadlessWindow::factory();

  std::mutex runtime_mutex;
  std::unique_ptr<Runtime> shared_runtime;
  bool runtime_closed = false;
  std::size_t runtime_threads = 0;

  std::mutex loop_mutex;
  std::condition_variable loop_cv;
  std::deque<RunEvent> queue;
  bool ran = false;

  // Closed while a setup hook is installed and has not returned: the
  // program's commands that come in meanwhile are held, in their order.
  std::mutex gate_mutex;
  bool gate_open = true;
  std::deque<Invocation> held;
};

}  // namespace detail

// --- AppHandle ---------------------------------------------------------------------

StateRegistry& AppHandle::states() const {
  return core_->states;
}

std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  return core_->find_window(label);
}

std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  std::lock_guard lock(core_->windows_mutex);
  return core_->windows;
}

EventBus& AppHandle::events() const {
  return core_->events;
}

void AppHandle::emit(std::string_view event, std::string payload_json) const {
  core_->events.emit(event, std::move(payload_json));
}

void AppHandle::emit_to(std::string_view window, std::string_view event, std::string payload_json) const {
  core_->events.emit_to(window, event, std::move(payload_json));
}

Runtime* AppHandle::runtime() const {
  return core_->runtime();
}

void AppHandle::invoke(Invocation inv) const {
  if (acl::is_plugin_command(inv.command)) {
    auto grant =
        acl::check_access(core_->context.permissions, inv.command, inv.caller.window, inv.caller.webview, inv.origin);
    if (!grant) {
      inv.reply.reject_text(grant.error().display());
      return;
    }
    std::string_view rest = std::string_view(inv.command).substr(acl::kPluginPrefix.size());
    const auto bar = rest.find('|');
    const std::string_view plugin_name = rest.substr(0, bar);
    const std::string_view plugin_command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    for (const auto& plugin : core_->plugins) {
      if (plugin->name() != plugin_name) continue;
      // The plugin may move the invocation out; keep the name for the answer below.
      const std::string command = inv.command;
      if (plugin->invoke(*this, plugin_command, inv, *grant)) return;
      inv.reply.reject_text(fmt::format("Command {} not found", command));
      return;
    }
    inv.reply.reject_text(fmt::format("Command {} not found", inv.command));
    return;
  }
  // The program's own commands answer only its own pages.
  if (!inv.origin.is_local()) {
    inv.reply.reject_text(acl::AclError{acl::ErrorKind::CommandNotAllowed, inv.command}.display());
    return;
  }
  {
    std::lock_guard lock(core_->gate_mutex);
    if (!core_->gate_open) {
      core_->held.push_back(std::move(inv));
      return;
    }
  }
  dispatch_own(inv);
}

void AppHandle::dispatch_own(Invocation& inv) const {
  if (core_->invoke_handler && core_->invoke_handler(*this, inv)) return;
  inv.reply.reject_text(fmt::format("Command {} not found", inv.command));
}

void AppHandle::request_exit(int code) const {
  core_->post(RunEvent{RunEvent::Kind::ExitRequested, code, {}});
}

const AppContext& AppHandle::context() const {
  return core_->context;
}

ShellResult<std::filesystem::path> AppHandle::app_data_dir() const {
  return app_data_dir_for(core_->context.config.identifier);
}

ShellResult<std::filesystem::path> app_data_dir_for(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // Relative values are ignored, as the XDG rules say.
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !std::filesystem::path(home).is_absolute())
      return std::unexpected(ShellError{"unknown path"});
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / identifier;
}

// --- App ---------------------------------------------------------------------------

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

App::~App() {
  if (core_) core_->close_runtime();
}

AppHandle App::handle() const {
  return AppHandle(core_);
}

std::expected<int, std::string> App::run(RunEventHandler handler) {
  AppHandle app(core_);
  {
    std::lock_guard lock(core_->loop_mutex);
    if (core_->ran) return std::unexpected(std::string("the event loop has already run"));
    core_->ran = true;
  }
  const auto deliver = [&](const RunEvent& e) {
    if (handler) handler(app, e);
  };

  std::weak_ptr<detail::AppCore> weak = core_;
  for (const auto& config : core_->context.config.windows) {
    if (!config.create) continue;
    auto window = core_->window_factory(config, [weak](const WindowEvent& e) {
      if (auto core = weak.lock()) core->post(RunEvent{RunEvent::Kind::WindowEvent, 0, e});
    });
    if (!window) return std::unexpected("Failed to setup app: " + window.error().display());
    std::lock_guard lock(core_->windows_mutex);
    core_->windows.push_back(std::move(*window));
  }
  if (core_->setup) {
    if (auto ok = core_->setup(app); !ok) return std::unexpected("Failed to setup app: " + ok.error());
  }
  // The commands that waited for the hook run now, in their order, before
  // any that comes in later.
  for (;;) {
    std::deque<Invocation> waiting;
    {
      std::lock_guard lock(core_->gate_mutex);
      if (core_->held.empty()) {
        core_->gate_open = true;
        break;
      }
      waiting.swap(core_->held);
    }
    for (auto& inv : waiting) app.dispatch_own(inv);
  }
  deliver(RunEvent{RunEvent::Kind::Ready, 0, {}});

  int exit_code = 0;
  for (;;) {
    RunEvent event;
    {
      std::unique_lock lock(core_->loop_mutex);
      core_->loop_cv.wait(lock, [&] { return !core_->queue.empty(); });
      event = std::move(core_->queue.front());
      core_->queue.pop_front();
    }
    deliver(event);
    if (event.kind == RunEvent::Kind::ExitRequested) {
      exit_code = event.exit_code;
      deliver(RunEvent{RunEvent::Kind::Exit, exit_code, {}});
      break;
    }
  }
  core_->close_runtime();
  return exit_code;
}

// --- Builder -----------------------------------------------------------------------

Builder::Builder() : core_(std::make_shared<detail::AppCore>()) {
  core_->plugins.push_back(make_event_plugin());
}

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

bool Builder::add_state(const std::function<bool(StateRegistry&)>& add) {
  return add(core_->states);
}

Builder& Builder::setup(SetupHook hook) {
  core_->gate_open = !hook;
  core_->setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->invoke_handler = std::move(handler);
  return *this;
}

Builder& Builder::window_factory(WindowFactory factory) {
  core_->window_factory = std::move(factory);
  return *this;
}

Builder& Builder::runtime_threads(std::size_t threads) {
  core_->runtime_threads = threads;
  return *this;
}

std::expected<App, std::string> Builder::build(AppContext context) {
  if (!core_) return std::unexpected(std::string("the builder has been used already"));
  if (!duplicate_states_.empty())
    return std::unexpected(fmt::format("state of type {} is managed twice", duplicate_states_.front()));
  for (std::size_t i = 0; i < core_->plugins.size(); ++i)
    for (std::size_t j = i + 1; j < core_->plugins.size(); ++j)
      if (core_->plugins[i]->name() == core_->plugins[j]->name())
        return std::unexpected(fmt::format("plugin {} is registered twice", core_->plugins[i]->name()));
  core_->context = std::move(context);
  return App(std::move(core_));
}

namespace {
bool is_true(const ShellResult<bool>& r) {
  return r.has_value() && *r;
}
}  // namespace

void show_main_window(const AppHandle& app, std::uint32_t event_time) {
  auto main = app.get_window("main");
  if (!main) return;
  const bool visible = is_true(main->is_visible());
  const bool minimized = is_true(main->is_minimized());
  const bool focused = is_true(main->is_focused());
  if (visible && !minimized && focused) {
    (void)main->minimize();
    return;
  }
  if (!visible) (void)main->show();
  if (minimized) (void)main->unminimize();
  (void)main->set_focus(event_time);
  app.emit("navigate", json_string("/"));
}

}  // namespace kestrin
