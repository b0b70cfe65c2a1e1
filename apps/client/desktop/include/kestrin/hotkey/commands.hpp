#pragma once
// The chat shortcut: its text in the preferences (chatHotkey), its
// registration with the program's global shortcuts (pressing it shows the
// main window), and the commands through which the settings page shows,
// suspends, changes and resets it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/storage/preferences.hpp"

namespace kestrin {

// The shortcut a user who never chose one gets. Here the command key of
// "CommandOrControl" is Control, and Ctrl+D belongs to every other program
// (end of input in terminals, delete line in editors, bookmark in
// browsers): a global grab would take it from all of them. Super with Shift
// and K is bound by none of the desktops' default shortcuts (GNOME, Xfce)
// nor by terminals, editors, browsers or the office suite, which leave the
// Super key to the desktop.
inline constexpr std::string_view kDefaultChatHotkey = "Super+Shift+K";

// chatHotkey when it is a JSON string.
std::optional<std::string> read_chat_hotkey(const PreferencesStore& preferences);

// Registers the chat shortcut; the outcome is only logged.
void register_chat_hotkey(const AppHandle& app, std::string_view text);
// Removes every shortcut of the program; a failure is only logged.
void unregister_all_hotkeys(const AppHandle& app);
// Replaces the chat shortcut and stores its text; on a refused registration
// the previous one is registered again.
std::expected<void, std::string> change_chat_hotkey(const AppHandle& app, std::string_view text);

void register_hotkey_commands(CommandRegistry& registry);

}  // namespace kestrin
