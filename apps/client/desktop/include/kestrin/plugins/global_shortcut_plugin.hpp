#pragma once
// System-wide keyboard shortcuts, for the pages and for the program itself.
//
// The plugin "global-shortcut":
//   register      {shortcuts: [text], handler: callback id} -> null
//   register_all  {shortcuts: [text], handler: callback id} -> null
//   unregister    {shortcuts: [text]}                        -> null
//   unregister_all                                            -> null
//   is_registered {shortcut: text}                            -> bool
//   session                                                   -> {path, desktop, command, canAddToDesktop}
//   add_to_desktop {shortcut: text}                           -> null
// `session` says how this desktop lets the program bind a shortcut: "grab"
// (the program grabs it from the X server), "portal" (the desktop portal
// binds it, after the desktop's own confirmation) or "desktop" (it cannot:
// the user binds `command`, the program's `--chat` command line, in the
// desktop's keyboard settings); `desktop` is the session's desktop name
// (XDG_CURRENT_DESKTOP), and `canAddToDesktop` says whether the program can
// add that custom shortcut itself (GNOME), which `add_to_desktop` does.
// Each press and each release of a shortcut a page registered calls the
// page's handler (an id of its transformCallback) in the calling window with
// {shortcut, id, state: "Pressed" | "Released"}. A call that registers
// several shortcuts registers all of them or none; a shortcut that is already
// registered, however spelled, is an error.
//
// The program registers its own shortcuts (the chat shortcut) through
// `GlobalShortcuts`, managed as application state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/plugins/plugin_error.hpp"
#include "kestrin/runtime/app.hpp"
#include "platform/global_hotkeys.hpp"

namespace kestrin {

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
  std::string shortcut;  // the text it was registered with
  std::uint32_t id = 0;  // the same for every spelling of one shortcut
  ShortcutState state = ShortcutState::Pressed;
  std::uint32_t time = 0;  // the display server's time of the key event (0: unknown)
  friend bool operator==(const ShortcutEvent&, const ShortcutEvent&) = default;
};

// Runs on the shortcut facility's thread.
using ShortcutHandler = std::function<void(const ShortcutEvent&)>;

// The program's registrations over the operating system's facility. Shortcuts
// stay registered until unregistered; `unregister_all` also lets go of every
// handler (and what the handlers hold, such as an application handle).
class GlobalShortcuts {
 public:
  explicit GlobalShortcuts(std::shared_ptr<platform::GlobalHotkeys> facility) : facility_(std::move(facility)) {}

  std::expected<void, PluginError> register_shortcut(std::string_view text, ShortcutHandler handler);
  // All of them or, when one fails, none (those registered by this call are
  // unregistered again).
  std::expected<void, PluginError> register_all(const std::vector<std::string>& texts, ShortcutHandler handler);
  std::expected<void, PluginError> unregister(std::string_view text);
  std::expected<void, PluginError> unregister_all();
  [[nodiscard]] std::expected<bool, PluginError> is_registered(std::string_view text) const;
  [[nodiscard]] platform::HotkeyPath path() const { return facility_->path(); }

 private:
  std::shared_ptr<platform::GlobalHotkeys> facility_;
};

std::shared_ptr<Plugin> make_global_shortcut_plugin(std::shared_ptr<GlobalShortcuts> shortcuts);

// The command line that runs the chat shortcut's action in the running
// program: this program's path, quoted for a shell, and "--chat".
std::string chat_command_line(const std::filesystem::path& program);

// Whether XDG_CURRENT_DESKTOP (a colon-separated list, "ubuntu:GNOME") names
// this desktop; GNOME.
bool desktop_names(std::string_view desktop, std::string_view name);
bool is_gnome_desktop(std::string_view desktop);

// The chat shortcut's handler: `show_main_window` with the press's time on a
// press, nothing on a release.
ShortcutHandler chat_shortcut_handler(AppHandle app);

// Registers `text` as the chat shortcut with the managed GlobalShortcuts
// (a Facility error when none is managed).
std::expected<void, PluginError> register_chat_shortcut(const AppHandle& app, std::string_view text);

}  // namespace kestrin
