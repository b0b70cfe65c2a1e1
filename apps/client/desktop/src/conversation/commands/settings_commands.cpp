// Application settings (a key-value table) and the flag that records the
// end of the first-run walkthrough, which opens the start-up sequence's
// first gate through the "setup_completed" event.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/conversation/commands/store_groups.hpp"
#include "store/db/identity_repo.hpp"
#include "store/db/pool.hpp"
#include "store_command.hpp"
#include "support/log.hpp"

namespace kestrin {

// One element of settings_list: the key and its value (the row's time stays
// behind).
struct SettingDto {
  std::string key;
  std::string value;
  static constexpr std::string_view json_name = "SettingDto";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("key", &SettingDto::key), field("value", &SettingDto::value)};
  }
};

namespace {

CommandResult<std::optional<std::string>> settings_get(const std::string& key, const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to get setting";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto value = store::get_setting(conn->db(), key);
  if (!value) return std::unexpected(store_failure(lead, value.error()));
  return std::move(*value);
}

CommandResult<void> settings_set(const std::string& key, const std::string& value, const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to set setting";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto r = store::upsert_setting(conn->db(), key, value);
  if (!r) return std::unexpected(store_failure(lead, r.error()));
  return {};
}

CommandResult<void> settings_delete(const std::string& key, const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to delete setting";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto r = store::delete_setting(conn->db(), key);
  if (!r) return std::unexpected(store_failure(lead, r.error()));
  return {};
}

CommandResult<std::vector<SettingDto>> settings_list(const std::optional<std::string>& prefix,
                                                     const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to list settings";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto settings = store::list_settings(conn->db());
  if (!settings) return std::unexpected(store_failure(lead, settings.error()));
  std::vector<SettingDto> out;
  for (auto& s : *settings) {
    // The prefix is compared byte for byte, after the query: no wildcards.
    if (prefix && !s.key.starts_with(*prefix)) continue;
    out.push_back(SettingDto{std::move(s.key), std::move(s.value)});
  }
  return out;
}

CommandResult<void> mark_setup_completed(const AppHandle& app, const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to mark setup completed";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto r = store::upsert_setting(conn->db(), store::kSetupCompletedKey, "true");
  if (!r) return std::unexpected(store_failure(lead, r.error()));
  // Announced only once stored; a failing emit does not fail the command.
  app.emit("setup_completed", "null");
  support::log::write_line(support::log::Stream::out, "[setup] Walkthrough completed, emitted setup_completed event");
  return {};
}

CommandResult<bool> is_setup_completed(const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to check setup status";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto done = store::read_setup_completed(conn->db());
  if (!done) return std::unexpected(store_failure(lead, done.error()));
  return *done;
}

}  // namespace

void register_settings_commands(CommandRegistry& registry) {
  registry.add(command(
      "settings_get",
      [](std::string key, DbState db) -> Task<CommandResult<std::optional<std::string>>> {
        co_return settings_get(key, *db);
      },
      arg<std::string>("key"), state<store::DatabasePool>("db")));
  registry.add(command(
      "settings_set",
      [](std::string key, std::string value, DbState db) -> Task<CommandResult<void>> {
        co_return settings_set(key, value, *db);
      },
      arg<std::string>("key"), arg<std::string>("value"), state<store::DatabasePool>("db")));
  registry.add(command(
      "settings_delete",
      [](std::string key, DbState db) -> Task<CommandResult<void>> { co_return settings_delete(key, *db); },
      arg<std::string>("key"), state<store::DatabasePool>("db")));
  registry.add(command(
      "settings_list",
      [](std::optional<std::string> prefix, DbState db) -> Task<CommandResult<std::vector<SettingDto>>> {
        co_return settings_list(prefix, *db);
      },
      arg<std::optional<std::string>>("prefix"), state<store::DatabasePool>("db")));
  registry.add(command(
      "mark_setup_completed",
      [](AppHandle app, DbState db) -> Task<CommandResult<void>> { co_return mark_setup_completed(app, *db); },
      app_param(), state<store::DatabasePool>("db")));
  registry.add(command(
      "is_setup_completed", [](DbState db) -> Task<CommandResult<bool>> { co_return is_setup_completed(*db); },
      state<store::DatabasePool>("db")));
}

}  // namespace kestrin
