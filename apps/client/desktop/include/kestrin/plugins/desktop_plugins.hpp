#pragma once
// Plugins of the desktop, as far as the interface calls on them:
//   window  is_maximized {label} -> bool; maximize, unmaximize, start_dragging {label} -> null
//           outer_position, inner_position {label} -> {x, y}; outer_size, inner_size {label}
//           -> {width, height}, in physical pixels; scale_factor {label} -> number
//           set_position {label, value: {type: "Logical" | "Physical", x, y}} -> null
//   shell   open {path}          -> null; only addresses the configured open
//                                   pattern accepts, handed to the desktop's handler
//   process exit {code}          -> ends the program with that status
//           restart              -> ends the program, which then starts again
//   autostart enable, disable    -> null; is_enabled -> bool: an XDG autostart
//                                   entry that starts the program at login
// And the desktop entry that makes the program the handler of its `kestrin:`
// links.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kestrin/plugins/plugin_error.hpp"
#include "kestrin/runtime/app.hpp"

namespace kestrin {

std::shared_ptr<Plugin> make_window_plugin();

// Opens an address with the desktop's handler.
using UrlLauncher = std::function<ShellResult<void>(const std::string& url)>;
// Runs `xdg-open` with the address as its one argument (no shell involved).
UrlLauncher xdg_open_launcher();
std::shared_ptr<Plugin> make_shell_plugin(UrlLauncher launcher = xdg_open_launcher());
// Kills every xdg-open that `xdg_open_launcher` started and that still runs,
// with its process group, and refuses further launches: nothing the program
// started outlives it.
void end_launched_handlers();

std::shared_ptr<Plugin> make_process_plugin();
// Whether "restart" was asked for; the program then starts itself again once
// its event loop has ended.
bool restart_requested();

// Start at login: an XDG autostart entry at CONFIG_HOME/autostart/kestrin.desktop
// that runs `executable`. Shared by the page's plugin and the program's own
// start-up, which keeps it in line with the user's preference.
class Autostart {
 public:
  static constexpr std::string_view state_name = "Autostart";
  Autostart(std::filesystem::path config_home, std::filesystem::path executable);
  [[nodiscard]] std::expected<bool, PluginError> is_enabled() const;
  [[nodiscard]] std::expected<void, PluginError> enable() const;
  [[nodiscard]] std::expected<void, PluginError> disable() const;
  [[nodiscard]] const std::filesystem::path& entry() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
};

std::shared_ptr<Plugin> make_autostart_plugin(std::shared_ptr<Autostart> autostart);

// The Exec key of a desktop entry that runs `executable` with the link.
std::string desktop_exec_line(const std::filesystem::path& executable);

// Writes DATA_HOME/applications/kestrin-url-handler.desktop and makes it the
// default handler of "x-scheme-handler/kestrin" in CONFIG_HOME/mimeapps.list
// (other entries of that file are kept). Both files are replaced whole.
ShellResult<void> register_scheme_handler(const std::filesystem::path& data_home,
                                          const std::filesystem::path& config_home,
                                          const std::filesystem::path& executable);

}  // namespace kestrin
