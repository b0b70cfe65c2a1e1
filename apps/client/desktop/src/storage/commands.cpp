#include "kestrin/storage/commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/storage/fs.hpp"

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

using Documents = std::shared_ptr<DocumentStore>;

// The bodies run on the runtime's blocking pool, so they do their file work
// in place.
void register_storage_commands(CommandRegistry& registry) {
  registry.add(command(
      "storage_load",
      [](std::string id, Documents store) -> Task<std::expected<std::optional<Document>, AppError>> {
        co_return store->load(id);
      },
      arg<std::string>("id"), state<DocumentStore>("state")));
  registry.add(command(
      "storage_save",
      [](Document document, Documents store) -> Task<std::expected<void, AppError>> {
        co_return store->save(document);
      },
      arg<Document>("document"), state<DocumentStore>("state")));
  registry.add(command(
      "storage_delete",
      [](std::string id, Documents store) -> Task<std::expected<void, AppError>> { co_return store->remove(id); },
      arg<std::string>("id"), state<DocumentStore>("state")));
  registry.add(command(
      "storage_list",
      [](Documents store) -> Task<std::expected<std::vector<std::string>, AppError>> { co_return store->list(); },
      state<DocumentStore>("state")));
}

}  // namespace kestrin
