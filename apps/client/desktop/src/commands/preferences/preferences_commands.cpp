#include "kestrin/commands/preferences/preferences_commands.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kestrin {

namespace json = support::json;

using Prefs = std::shared_ptr<PreferencesStore>;

// The bodies run on the runtime's blocking pool, so they read and write the
// file in place.
void register_preferences_commands(CommandRegistry& registry) {
  registry.add(command(
      "preferences_load",
      [](Prefs store) -> Task<std::expected<Preferences, AppError>> {
        auto prefs = store->load();
        // An unreadable file reads as the empty default record.
        co_return prefs ? std::move(*prefs) : Preferences{};
      },
      state<PreferencesStore>("state")));
  registry.add(command(
      "preferences_save",
      [](Preferences prefs, Prefs store) -> Task<std::expected<void, AppError>> { co_return store->save(prefs); },
      arg<Preferences>("prefs"), state<PreferencesStore>("state")));
  registry.add(command(
      "preferences_get",
      [](std::string key, Prefs store) -> Task<std::expected<json::Value, AppError>> {
        auto value = store->get(key);
        co_return value ? std::move(*value) : json::Value();
      },
      arg<std::string>("key"), state<PreferencesStore>("state")));
  registry.add(command(
      "preferences_set",
      [](std::string key, json::Value value, Prefs store) -> Task<std::expected<void, AppError>> {
        co_return store->set(key, value);
      },
      arg<std::string>("key"), arg<json::Value>("value"), state<PreferencesStore>("state")));
}

}  // namespace kestrin
