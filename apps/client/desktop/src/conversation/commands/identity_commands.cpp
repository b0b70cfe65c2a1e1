// Local copies of the signed-in user and of workspaces. An upsert writes
// with one statement and reads the row back on a second connection, so the
// answer is the row as stored.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/conversation/commands/results.hpp"
#include "kestrin/conversation/commands/store_groups.hpp"
#include "store/db/identity_repo.hpp"
#include "store/db/pool.hpp"
#include "support/time.hpp"
#include "store_command.hpp"

namespace kestrin {

namespace {

using OptText = std::optional<std::string>;
namespace sdb = store::db;

CommandResult<UserDto> upsert_user(const std::string& id_text, const std::string& email, const OptText& display_name,
                                   const OptText& avatar_url, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "user id");
  if (!id) return std::unexpected(id.error());
  const auto now = sdb::sql_time(support::now_utc());
  {
    constexpr std::string_view lead = "Failed to upsert user";
    auto conn = pool.get_connection();
    if (!conn) return std::unexpected(store_failure(lead, conn.error()));
    // Every column but id and created_at is replaced: what is not passed
    // becomes null, and the status returns to active.
    auto r = sdb::execute(
        conn->db(),
        "INSERT INTO users (id, email, display_name, avatar_url, status, created_at, updated_at, synced_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET email = ?2, display_name = ?3, "
        "avatar_url = ?4, status = ?5, updated_at = ?7, synced_at = ?8",
        {sdb::sql_uuid(*id), sdb::sql_text(email), sdb::sql_optional_text(display_name),
         sdb::sql_optional_text(avatar_url), sdb::sql_text(store::user_status_text(store::UserStatus::Active)), now,
         now, now});
    if (!r) return std::unexpected(store_failure(lead, r.error()));
  }
  constexpr std::string_view lead = "Failed to retrieve user";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto user = store::get_user(conn->db(), *id);
  if (!user) return std::unexpected(store_failure(lead, user.error()));
  return user_to_dto(*user);
}

CommandResult<std::optional<UserDto>> get_user(const std::string& id_text, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "user id");
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to get user";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto user = store::get_user(conn->db(), *id);
  if (!user) {
    if (user.error().kind() == store::StoreError::Kind::NotFound) return std::optional<UserDto>{};
    return std::unexpected(store_failure(lead, user.error()));
  }
  return std::optional<UserDto>(user_to_dto(*user));
}

CommandResult<WorkspaceDto> upsert_workspace(const std::string& id_text, const std::string& name,
                                             const std::string& owner_text, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "workspace id");
  if (!id) return std::unexpected(id.error());
  // Checked only: a workspace row has no owner column.
  if (auto owner = parse_id(owner_text, "owner_id"); !owner) return std::unexpected(owner.error());
  const auto now = sdb::sql_time(support::now_utc());
  {
    constexpr std::string_view lead = "Failed to upsert workspace";
    auto conn = pool.get_connection();
    if (!conn) return std::unexpected(store_failure(lead, conn.error()));
    // An existing workspace loses its slug, avatar and settings to the defaults.
    const std::string settings = store::write_workspace_settings_json(store::WorkspaceSettings{});
    auto r = sdb::execute(
        conn->db(),
        "INSERT INTO workspaces (id, name, slug, avatar_url, settings, created_at, updated_at, synced_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET name = ?2, slug = ?3, "
        "avatar_url = ?4, settings = ?5, updated_at = ?7, synced_at = ?8",
        {sdb::sql_uuid(*id), sdb::sql_text(name), sdb::SqlValue(nullptr), sdb::SqlValue(nullptr),
         sdb::sql_text(settings), now, now, now});
    if (!r) return std::unexpected(store_failure(lead, r.error()));
  }
  constexpr std::string_view lead = "Failed to retrieve workspace";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto ws = store::get_workspace(conn->db(), *id);
  if (!ws) return std::unexpected(store_failure(lead, ws.error()));
  return workspace_to_dto(*ws);
}

CommandResult<std::optional<WorkspaceDto>> get_workspace(const std::string& id_text, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "workspace id");
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to get workspace";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto ws = store::get_workspace(conn->db(), *id);
  if (!ws) {
    if (ws.error().kind() == store::StoreError::Kind::NotFound) return std::optional<WorkspaceDto>{};
    return std::unexpected(store_failure(lead, ws.error()));
  }
  return std::optional<WorkspaceDto>(workspace_to_dto(*ws));
}

CommandResult<std::vector<WorkspaceDto>> list_workspaces(const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to list workspaces";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto stmt = sdb::prepare(conn->db(), "SELECT * FROM workspaces ORDER BY name");
  if (!stmt) return std::unexpected(store_failure(lead, stmt.error()));
  std::vector<WorkspaceDto> out;
  for (;;) {
    auto row = store::next_workspace_row(*stmt);
    if (!row) return std::unexpected(store_failure(lead, row.error()));
    if (!*row) break;
    out.push_back(workspace_to_dto(**row));
  }
  return out;
}

}  // namespace

void register_identity_commands(CommandRegistry& registry) {
  registry.add(command(
      "identity_upsert_workspace",
      [](std::string id, std::string name, std::string owner_id, DbState db) -> Task<CommandResult<WorkspaceDto>> {
        co_return upsert_workspace(id, name, owner_id, *db);
      },
      arg<std::string>("id"), arg<std::string>("name"), arg<std::string>("ownerId"),
      state<store::DatabasePool>("db")));
  registry.add(command(
      "identity_get_workspace",
      [](std::string id, DbState db) -> Task<CommandResult<std::optional<WorkspaceDto>>> {
        co_return get_workspace(id, *db);
      },
      arg<std::string>("id"), state<store::DatabasePool>("db")));
  registry.add(command(
      "identity_list_workspaces",
      [](DbState db) -> Task<CommandResult<std::vector<WorkspaceDto>>> { co_return list_workspaces(*db); },
      state<store::DatabasePool>("db")));
  registry.add(command(
      "identity_upsert_user",
      [](std::string id, std::string email, OptText display_name, OptText avatar_url,
         DbState db) -> Task<CommandResult<UserDto>> { co_return upsert_user(id, email, display_name, avatar_url, *db); },
      arg<std::string>("id"), arg<std::string>("email"), arg<OptText>("displayName"), arg<OptText>("avatarUrl"),
      state<store::DatabasePool>("db")));
  registry.add(command(
      "identity_get_user",
      [](std::string id, DbState db) -> Task<CommandResult<std::optional<UserDto>>> { co_return get_user(id, *db); },
      arg<std::string>("id"), state<store::DatabasePool>("db")));
}

}  // namespace kestrin
