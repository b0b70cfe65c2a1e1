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
#include "store_command.hpp"
#include "support/time.hpp"

namespace kestrin {

namespace {

using OptText = std::optional<std::string>;

CommandResult<UserDto> upsert_user(const std::string& id_text, const std::string& email, const OptText& display_name,
                                   const OptText& avatar_url, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "user id");
  if (!id) return std::unexpected(id.error());
  {
    constexpr std::string_view lead = "Failed to upsert user";
    auto conn = pool.get_connection();
    if (!conn) return std::unexpected(store_failure(lead, conn.error()));
    if (auto r = store::upsert_user(conn->db(), *id, email, display_name, avatar_url); !r)
      return std::unexpected(store_failure(lead, r.error()));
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
  {
    constexpr std::string_view lead = "Failed to upsert workspace";
    auto conn = pool.get_connection();
    if (!conn) return std::unexpected(store_failure(lead, conn.error()));
    if (auto r = store::upsert_workspace(conn->db(), *id, name); !r)
      return std::unexpected(store_failure(lead, r.error()));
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
  auto workspaces = store::list_workspaces(conn->db());
  if (!workspaces) return std::unexpected(store_failure(lead, workspaces.error()));
  std::vector<WorkspaceDto> out;
  out.reserve(workspaces->size());
  for (const auto& ws : *workspaces) out.push_back(workspace_to_dto(ws));
  return out;
}

}  // namespace

void register_identity_commands(CommandRegistry& registry) {
  registry.add(command(
      "identity_upsert_workspace",
      [](std::string id, std::string name, std::string owner_id, DbState db) -> Task<CommandResult<WorkspaceDto>> {
        co_return upsert_workspace(id, name, owner_id, *db);
      },
      arg<std::string>("id"), arg<std::string>("name"), arg<std::string>("ownerId"), state<store::DatabasePool>("db")));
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
      [](std::string id, std::string email, OptText display_name, OptText avatar_url, DbState db)
          -> Task<CommandResult<UserDto>> { co_return upsert_user(id, email, display_name, avatar_url, *db); },
      arg<std::string>("id"), arg<std::string>("email"), arg<OptText>("displayName"), arg<OptText>("avatarUrl"),
      state<store::DatabasePool>("db")));
  registry.add(command(
      "identity_get_user",
      [](std::string id, DbState db) -> Task<CommandResult<std::optional<UserDto>>> { co_return get_user(id, *db); },
      arg<std::string>("id"), state<store::DatabasePool>("db")));
}

}  // namespace kestrin
