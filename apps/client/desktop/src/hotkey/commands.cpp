#include "kestrin/hotkey/commands.hpp"

#include <fmt/format.h>

#include "kestrin/plugins/global_shortcut_plugin.hpp"
#include "platform/global_hotkeys.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace {

namespace log = support::log;
constexpr log::Channel kHotkeyErr{"[hotkey]", log::Stream::err};
constexpr std::string_view kNoPreferences = "Preferences not available";

std::string stored_or_default(const AppHandle& app) {
  if (auto prefs = app.state<PreferencesStore>())
    if (auto text = read_chat_hotkey(*prefs)) return *text;
  return std::string(kDefaultChatHotkey);
}

}  // namespace

std::optional<std::string> read_chat_hotkey(const PreferencesStore& preferences) {
  auto value = preferences.get("chatHotkey");
  if (!value || value->if_string() == nullptr) return std::nullopt;
  return *value->if_string();
}

void register_chat_hotkey(const AppHandle& app, std::string_view text) {
  if (auto parsed = platform::parse_accelerator(text); !parsed) {
    log::writef(kHotkeyErr, "Invalid shortcut '{}': {}", text, parsed.error().message());
    return;
  }
  auto registered = register_chat_shortcut(app, text);
  if (registered) log::writef(log::app::hotkey, "Registered global shortcut: {}", text);
  else log::writef(kHotkeyErr, "Failed to register '{}': {}", text, registered.error().reason);
}

void unregister_all_hotkeys(const AppHandle& app) {
  auto shortcuts = app.state<GlobalShortcuts>();
  if (!shortcuts) {
    log::write(kHotkeyErr, "Failed to unregister shortcuts: global shortcuts are not set up");
    return;
  }
  if (auto done = shortcuts->unregister_all(); !done)
    log::writef(kHotkeyErr, "Failed to unregister shortcuts: {}", done.error().reason);
}

std::expected<void, std::string> change_chat_hotkey(const AppHandle& app, std::string_view text) {
  if (auto parsed = platform::parse_accelerator(text); !parsed)
    return std::unexpected(fmt::format("Invalid shortcut '{}': {}", text, parsed.error().message()));
  unregister_all_hotkeys(app);
  if (auto registered = register_chat_shortcut(app, text); !registered) {
    const std::string previous = stored_or_default(app);
    register_chat_hotkey(app, previous);
    return std::unexpected(
        fmt::format("Could not register '{}': {}. Previous shortcut restored.", text, registered.error().reason));
  }
  auto prefs = app.state<PreferencesStore>();
  if (!prefs) return std::unexpected(std::string(kNoPreferences));
  if (auto stored = prefs->set("chatHotkey", support::json::Value(std::string(text))); !stored)
    return std::unexpected(stored.error().display());
  log::writef(log::app::hotkey, "Changed global shortcut to: {}", text);
  return {};
}

void register_hotkey_commands(CommandRegistry& registry) {
  registry.add(command(
      "hotkey_get_current",
      [](AppHandle app) -> Task<std::expected<std::string, std::string>> {
        auto prefs = app.state<PreferencesStore>();
        if (!prefs) co_return std::unexpected(std::string(kNoPreferences));
        co_return read_chat_hotkey(*prefs).value_or(std::string(kDefaultChatHotkey));
      },
      app_param()));
  registry.add(command(
      "hotkey_change",
      [](std::string shortcut, AppHandle app) -> Task<std::expected<void, std::string>> {
        co_return change_chat_hotkey(app, shortcut);
      },
      arg<std::string>("shortcut"), app_param()));
  registry.add(command(
      "hotkey_reset",
      [](AppHandle app) -> Task<std::expected<std::string, std::string>> {
        if (auto changed = change_chat_hotkey(app, kDefaultChatHotkey); !changed)
          co_return std::unexpected(changed.error());
        co_return std::string(kDefaultChatHotkey);
      },
      app_param()));
  registry.add(command(
      "hotkey_unregister",
      [](AppHandle app) -> Task<std::expected<void, std::string>> {
        unregister_all_hotkeys(app);
        co_return std::expected<void, std::string>{};
      },
      app_param()));
}

}  // namespace kestrin
