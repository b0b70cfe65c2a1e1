#include "kestrin/lib/lib.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/aws/aws_state.hpp"
#include "kestrin/conduro/conduro_state.hpp"
#include "kestrin/dcm/commands.hpp"
#include "kestrin/lib/activation.hpp"
#include "kestrin/lib/catalogue.hpp"
#include "kestrin/lib/companions.hpp"
#include "kestrin/lib/desktop_integration.hpp"
#include "kestrin/lib/main_window.hpp"
#include "kestrin/lib/setup.hpp"
#include "kestrin/lib/shutdown.hpp"
#include "kestrin/lib/startup.hpp"
#include "kestrin/plugins/desktop_plugins.hpp"
#include "kestrin/plugins/dialog.hpp"
#include "kestrin/plugins/fs_plugin.hpp"
#include "kestrin/plugins/global_shortcut_plugin.hpp"
#include "kestrin/plugins/http_plugin.hpp"
#include "kestrin/plugins/oauth_plugin.hpp"
#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/assets.hpp"
#include "kestrin/runtime/config.hpp"
#include "kestrin/shell/gtk_shell.hpp"
#include "kestrin/shell/single_instance.hpp"
#include "kestrin/storage/preferences.hpp"
#include "kestrin/stream/stream_state.hpp"
#include "kestrin/tessel_sidecar/sidecar_state.hpp"
#include "kestrin/widget/widget.hpp"
#include "platform/global_hotkeys.hpp"
#include "platform/window_server.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace kestrin {

namespace {

// The stack of the thread that builds the application context.
constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

// The exit status of a start-up that cannot go on.
constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(std::string_view message) {
  support::log::write_line(support::log::Stream::err, message);
  // At once: the toolkit's thread and the pool's threads may still run, and
  // must not meet the process's static objects being destroyed.
  std::fflush(nullptr);
  ::_exit(kFatalStatus);
}

// SIGINT and SIGTERM are blocked in the program's threads (the mask is
// inherited, so this runs before any of them starts) and taken by one
// watching thread, which asks the event loop to exit. Libraries may start
// threads of their own before main (the web engine does), with the signals
// unblocked; a handler that only writes to a pipe makes a signal that lands
// on such a thread end the loop the same way instead of killing the process.
int exit_signal_pipe[2] = {-1, -1};

extern "C" void on_exit_signal(int signal) {
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  (void)!::write(exit_signal_pipe[1], &byte, 1);
  errno = saved;
}

sigset_t block_exit_signals() {
  // The handler first: a signal may arrive as soon as the mask shows it taken.
  if (::pipe2(exit_signal_pipe, O_CLOEXEC) == 0) {
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void watch_exit_signals(const sigset_t& set, AppHandle app) {
  std::thread([set, app] {
    // This thread alone takes the signals; the handler runs here.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    char byte = 0;
    while (::read(exit_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    app.request_exit(0);
  }).detach();
}

// "restart": the same program with the same arguments replaces this process,
// once the hand-off socket is gone so that the new one becomes the first.
void restart_if_asked(const std::filesystem::path& exe, char** argv) {
  if (!restart_requested() || exe.empty()) return;
  sigset_t all;
  sigemptyset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(exe.c_str(), argv);
  support::log::write_line(support::log::Stream::err,
                           fmt::format("[process] restart failed: {}", std::strerror(errno)));
}

}  // namespace

void run(int argc, char** argv) {
  // A write to a reader that went away fails instead of ending the program.
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t exit_signals = block_exit_signals();

  const std::vector<std::string> args(argv, argv + argc);
  std::error_code cwd_error;
  const std::string cwd = std::filesystem::current_path(cwd_error).string();

  // The first managed state objects.
  auto stream_state = std::make_shared<StreamState>();
  auto sidecar_state = std::make_shared<TesselSidecarState>();
  auto sidecar_client = std::make_shared<TesselSidecarClient>(sidecar_socket_path());
  auto aws_state = std::make_shared<AwsState>();
  auto conduro_state = std::make_shared<ConduroState>();

  auto context = support::run_on_thread_with_stack(kContextThreadStack, [] { return app_context(embedded_assets()); });
  if (!context) fatal(fmt::format("unable to create thread with 8MiB stack: {}", context.error()));
  if (!*context)
    fatal(fmt::format("the generated application context failed during its creation: {}", context->error().display()));

  // The main window opens in the stored theme's background colour.
  if (auto dir = app_data_dir_for((**context).config.identifier)) {
    if (auto prefs = PreferencesStore(*dir / "preferences.json").load())
      paint_main_window_in_theme((**context).config, prefs->theme);
  }

  // One program per user: a later launch hands its links over and ends.
  std::unique_ptr<SingleInstance> instance;
  if (auto socket = single_instance_socket_path((**context).config.identifier); !socket) {
    support::log::write_line(support::log::Stream::err,
                             fmt::format("[single-instance] {}; running without it", socket.error().display()));
  } else if (auto acquired = SingleInstance::acquire(*socket, args, cwd, launch_activation_token()); !acquired) {
    support::log::write_line(support::log::Stream::err,
                             fmt::format("[single-instance] {}; running without it", acquired.error().display()));
  } else if (!(*acquired)->primary()) {
    std::exit(0);
  } else {
    instance = std::move(*acquired);
  }

  // The user's folders and this program's path, for the desktop entries.
  const auto home_dir = [](const char* variable, const char* below_home) -> std::optional<std::filesystem::path> {
    const char* value = std::getenv(variable);
    if (value != nullptr && std::filesystem::path(value).is_absolute()) return std::filesystem::path(value);
    const char* home = std::getenv("HOME");
    if (home != nullptr && std::filesystem::path(home).is_absolute()) return std::filesystem::path(home) / below_home;
    return std::nullopt;
  };
  const auto data_home = home_dir("XDG_DATA_HOME", ".local/share");
  const auto config_home = home_dir("XDG_CONFIG_HOME", ".config");
  std::error_code exe_error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", exe_error);

  // The desktop starts this program for `kestrin:` links.
  if (instance && data_home && config_home && !exe_error) {
    if (auto ok = register_scheme_handler(*data_home, *config_home, exe); !ok)
      support::log::write_line(support::log::Stream::err, fmt::format("[deep-link] {}", ok.error().display()));
  }

  GtkShellOptions shell_options;
  for (const auto& arg : args)
    if (arg == "--automation") shell_options.automation = true;
  // Closing the main window hides it; the program runs on in the widget.
  shell_options.hide_on_close = {"main"};
  const bool wayland = platform::detect_session_kind() == platform::SessionKind::wayland;
  // The widget floats over every window: an overlay layer surface where the
  // compositor offers one (a Wayland client cannot place its windows).
  shell_options.overlay_windows = {"widget"};
  std::shared_ptr<GtkShell> shell;
  if (auto opened = GtkShell::open(argc, argv, shell_options); opened) {
    shell = std::move(*opened);
  } else {
    support::log::write_line(
        support::log::Stream::err,
        fmt::format("kestrin: {}; running without windows (start it on a desktop session, or under xvfb-run)",
                    opened.error().display()));
  }

  // System-wide shortcuts: grabbed from the X server, or bound through the
  // desktop portal on Wayland; where neither can be had every registration
  // fails with the reason (and `kestrin --chat` serves the desktop's own
  // keyboard settings).
  const auto shortcuts = std::make_shared<GlobalShortcuts>(
      std::shared_ptr<platform::GlobalHotkeys>(platform::make_global_hotkeys(wayland)));

  Builder builder;
  // Plugins register in their fixed order.
  builder.plugin(make_deep_link_plugin(deep_links(args)))
      .plugin(make_window_plugin())
      .plugin(make_oauth_plugin())
      .plugin(make_fs_plugin())
      .plugin(make_shell_plugin())
      .plugin(make_dialog_plugin())
      .plugin(make_http_plugin())
      .plugin(make_process_plugin())
      .manage(stream_state)
      .manage(sidecar_state)
      .manage(sidecar_client)
      .manage(aws_state)
      .manage(std::make_shared<DialogService>(shell ? shell->dialogs() : nullptr))
      .manage(conduro_state)
      .manage(shortcuts)
      .setup([sidecar_client, sidecar_state, conduro_state](const AppHandle& a) -> std::expected<void, std::string> {
        SetupOptions options;
        // Companions an earlier run left behind, ended by their record.
        options.slots.end_leftover_companions = [a] { end_leftover_companions(a); };
        add_desktop_integration(options.slots);
        options.slots.install_main_window_handler = install_main_window_handler;
        // The context manager and its sync coordinator, once the local store is open.
        options.slots.register_context_manager = register_context_manager;
        // The gates, the router and the ingestion loop.
        options.slots.start_startup_thread = [](const AppHandle& a2, const std::shared_ptr<ConduroState>& c) {
          start_startup_thread(a2, c);
        };
        // The main window back when the program is activated.
        options.slots.start_activation_watcher = start_activation_watcher;
        // Every failure inside the hook either is logged or ends the program.
        if (auto ok = setup_app(a, sidecar_client, sidecar_state, conduro_state, options); !ok) fatal(ok.error());
        return {};
      })
      .invoke_handler(dispatch_command);
  // Start at login needs the user's configuration folder and this program's
  // path; without them the setup hook reports it unavailable.
  if (config_home && !exe_error) {
    auto autostart = std::make_shared<Autostart>(*config_home, exe);
    builder.manage(autostart).plugin(make_autostart_plugin(autostart));
  }
  builder.plugin(make_global_shortcut_plugin(shortcuts));
  // On Wayland the widget learns of displays from the toolkit and of the
  // pointer from its own surface; on X11 from the X server.
  if (wayland && shell)
    builder.manage(surface_widget_desktop([shell] {
      std::vector<MonitorInfo> out;
      for (const auto& m : shell->monitors()) {
        // Physical pixels, as the X server gives them.
        MonitorInfo info{static_cast<std::int32_t>(m.x * m.scale), static_cast<std::int32_t>(m.y * m.scale),
                         static_cast<std::uint32_t>(m.width * m.scale), static_cast<std::uint32_t>(m.height * m.scale),
                         m.scale};
        if (m.primary) out.insert(out.begin(), info);
        else out.push_back(info);
      }
      return out;
    }));
  if (shell) builder.window_factory(shell->factory());

  auto app = builder.build(std::move(**context));
  if (!app) fatal(fmt::format("error while building the kestrin application: {}", app.error()));
  const AppHandle handle = app->handle();
  if (shell) shell->attach(handle);
  if (instance)
    instance->listen([handle](std::vector<std::string> argv2, std::string dir, std::string token) {
      on_second_instance(handle, argv2, dir, token);
    });

  watch_exit_signals(exit_signals, handle);
  const auto shutdown_steps = std::make_shared<const ShutdownSteps>(host_shutdown_steps());
  const RunEventHandler on_event = [shutdown_steps](const AppHandle& a, const RunEvent& e) {
    // Closing the main window ends the program (and so runs the shutdown).
    if (e.kind == RunEvent::Kind::WindowEvent && e.window_event.kind == WindowEventKind::Destroyed &&
        e.window_event.label == "main")
      a.request_exit(0);
    on_exit_requested(a, e, shutdown_steps);
  };
  if (!shell) {
    auto code = app->run(on_event);
    end_launched_handlers();
    // Releases the grabs (and the handlers' hold on the application) before
    // a restart, so the new process finds its keys free.
    (void)shortcuts->unregister_all();
    instance.reset();
    if (!code) fatal(code.error());
    restart_if_asked(exe, argv);
    std::exit(*code);
  }
  // The toolkit keeps this thread; the shell's event loop gets its own.
  std::expected<int, std::string> code = 0;
  std::thread loop([&] {
    code = app->run(on_event);
    shell->quit();
  });
  shell->run();
  loop.join();
  end_launched_handlers();
  (void)shortcuts->unregister_all();
  instance.reset();
  if (!code) fatal(code.error());
  restart_if_asked(exe, argv);
  std::exit(*code);
}

}  // namespace kestrin
