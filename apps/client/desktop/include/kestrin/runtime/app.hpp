#pragma once
// The application shell without its windows' toolkit: managed state, the
// event bus, windows by label, plugins, the shared runtime, the entry of every
// command call, and the event loop with its run events.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/runtime/acl.hpp"
#include "kestrin/runtime/config.hpp"
#include "kestrin/runtime/events.hpp"
#include "kestrin/runtime/invoke.hpp"
#include "kestrin/runtime/runtime.hpp"
#include "kestrin/runtime/state.hpp"
#include "kestrin/runtime/window.hpp"

namespace kestrin {

// The application data folder of the program with this identifier:
// $XDG_DATA_HOME (or ~/.local/share) and the identifier. Nothing is created.
[[nodiscard]] ShellResult<std::filesystem::path> app_data_dir_for(std::string_view identifier);

class AppHandle;

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, WindowEvent };
  Kind kind = Kind::Ready;
  int exit_code = 0;         // ExitRequested, Exit
  WindowEvent window_event;  // WindowEvent
};

using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
// The setup hook: runs once on the loop's thread, after the windows exist and
// before any run event is handed out. An error ends the program.
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
// Takes the program's own commands; false when the name is none of them (the
// invocation is then untouched and the shell answers "not found").
using InvokeHandler = std::function<bool(const AppHandle&, Invocation&)>;

// A plugin takes the calls "plugin:NAME|COMMAND" that the permission table
// accepted.
class Plugin {
 public:
  virtual ~Plugin() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  // False when the plugin has no such command (the invocation is then untouched).
  virtual bool invoke(const AppHandle& app, std::string_view command, Invocation& invocation,
                      const acl::Grant& grant) = 0;
};

namespace detail {
struct AppCore;
}

// A shared handle to the running application; cheap to copy.
class AppHandle {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> object) const {
    return states().manage(std::move(object));
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return states().template get<T>();
  }

  [[nodiscard]] std::shared_ptr<Window> get_window(std::string_view label) const;
  [[nodiscard]] std::vector<std::shared_ptr<Window>> windows() const;

  [[nodiscard]] EventBus& events() const;
  // To every window and every listener.
  void emit(std::string_view event, std::string payload_json = "null") const;
  void emit_to(std::string_view window, std::string_view event, std::string payload_json = "null") const;

  // The shared runtime, created on first use; null once the loop has ended.
  [[nodiscard]] Runtime* runtime() const;

  // Every call of a command from a page comes in here and is answered once.
  // The program's own commands that come in while the setup hook runs wait
  // until it has returned.
  void invoke(Invocation invocation) const;

  // Ends the event loop with this exit code (through ExitRequested and Exit).
  void request_exit(int code) const;

  [[nodiscard]] const AppContext& context() const;
  // The application data folder: $XDG_DATA_HOME (or ~/.local/share) and the
  // identifier. Nothing is created.
  [[nodiscard]] ShellResult<std::filesystem::path> app_data_dir() const;

 private:
  friend class App;
  friend class Builder;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  [[nodiscard]] StateRegistry& states() const;
  // Hands one of the program's own commands to the invoke handler.
  void dispatch_own(Invocation& invocation) const;
  std::shared_ptr<detail::AppCore> core_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  [[nodiscard]] AppHandle handle() const;

  // Creates the configured windows, runs the setup hook, hands "ready" and
  // then every run event to `handler` until the exit event, stops the
  // runtime and answers the exit code. A window that cannot be created or a
  // failing setup hook ends it with "Failed to setup app: " and the error.
  std::expected<int, std::string> run(RunEventHandler handler);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppCore> core);
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  Builder();

  Builder& plugin(std::shared_ptr<Plugin> plugin);
  // Registering a type twice makes `build` fail.
  template <class T>
  Builder& manage(std::shared_ptr<T> object) {
    if (!add_state([&](StateRegistry& r) { return r.manage(std::move(object)); }))
      duplicate_states_.push_back(std::string(typeid(T).name()));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& window_factory(WindowFactory factory);
  // Worker threads of the shared runtime; 0 (the default) is one per hardware thread.
  Builder& runtime_threads(std::size_t threads);

  std::expected<App, std::string> build(AppContext context);

 private:
  bool add_state(const std::function<bool(StateRegistry&)>& add);
  std::shared_ptr<detail::AppCore> core_;
  std::vector<std::string> duplicate_states_;
};

// The chat shortcut: minimizes the main window when it is visible, not
// minimized and focused; otherwise shows, unminimizes and focuses it and
// emits "navigate" with "/" to every window. `event_time`: the display
// server's time of the key press that asked for it (0: unknown).
void show_main_window(const AppHandle& app, std::uint32_t event_time = 0);

}  // namespace kestrin
