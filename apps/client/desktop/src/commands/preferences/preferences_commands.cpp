#include "kestrin/commands/preferences/preferences_commands.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kestrin {

namespace json = support::json;

using Prefs = std::shared_ptr<PreferencesStore>;

void register_preferences_commands(CommandRegistry& registry) {
  registry.add(command(
      "preferences_load",
      [](Prefs store) -> Task<std::expected<Preferences, AppError>> {
        auto loading = load_preferences(store);
        auto prefs = co_await std::move(loading);
        // An unreadable file reads as the empty default record.
        co_return prefs ? std::move(*prefs) : Preferences{};
      },
      state<PreferencesStore>("state")));
  registry.add(command(
      "preferences_save",
      [](Preferences prefs, Prefs store) -> Task<std::expected<void, AppError>> {
        auto saving = save_preferences(store, std::move(prefs));
        co_return co_await std::move(saving);
      },
      arg<Preferences>("prefs"), state<PreferencesStore>("state")));
  registry.add(command(
      "preferences_get",
      [](std::string key, Prefs store) -> Task<std::expected<json::Value, AppError>> {
        auto getting = get_preference(store, std::move(key));
        auto value = co_await std::move(getting);
        co_return value ? std::move(*value) : json::Value();
      },
      arg<std::string>("key"), state<PreferencesStore>("state")));
  registry.add(command(
      "preferences_set",
      [](std::string key, json::Value value, Prefs store) -> Task<std::expected<void, AppError>> {
        auto setting = set_preference(store, std::move(key), std::move(value));
        co_return co_await std::move(setting);
      },
      arg<std::string>("key"), arg<json::Value>("value"), state<PreferencesStore>("state")));
}

}  // namespace kestrin
