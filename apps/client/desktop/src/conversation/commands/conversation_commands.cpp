// Conversations: create, list, read, rename, change status, soft-delete and
// wipe. Each command parses its ids first, then does its store work on one
// pooled connection; none of them opens a transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db/node_repo.hpp"
#include "store_command.hpp"

namespace kestrin {

namespace {

using namespace store_command;
using store::ChatStatus;
using store::Conversation;

CommandResult<ConversationDto> conv_create(const std::string& workspace_id, const std::string& owner_id,
                                           std::optional<std::string> title, const store::DatabasePool& pool) {
  auto ws = parse_id(workspace_id, "workspace_id");
  if (!ws) return std::unexpected(ws.error());
  auto owner = parse_id(owner_id, "owner_id");
  if (!owner) return std::unexpected(owner.error());

  Conversation c;
  c.id = support::Uuid::v4();
  c.workspace_id = *ws;
  c.owner_user_id = *owner;
  c.title = std::move(title);
  c.status = ChatStatus::Active;
  c.created_at = c.updated_at = now();
  constexpr std::string_view lead = "Failed to create conversation";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto stored = store::insert_conversation(conn->db(), c);
  if (!stored) return std::unexpected(store_failure(lead, stored.error()));
  return conversation_to_dto(c);
}

// Summaries of the conversations a list query yields, in its order; one turn
// query per conversation.
StoreResult<std::vector<ConversationSummaryDto>> summaries(db::Database& conn, std::string_view sql,
                                                           std::span<const db::SqlValue> params) {
  auto stmt = db::prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto rows = store::collect_conversation_rows(*stmt, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ConversationSummaryDto> out;
  out.reserve(rows->size());
  for (const auto& c : *rows) {
    auto turns = store::list_conversation_turns(conn, c.id);
    if (!turns) return std::unexpected(turns.error());
    out.push_back(conversation_summary_from(c, *turns));
  }
  return out;
}

CommandResult<std::vector<ConversationSummaryDto>> conv_list(const std::string& workspace_id, std::uint32_t limit,
                                                             std::uint32_t offset, const store::DatabasePool& pool) {
  auto ws = parse_id(workspace_id, "workspace_id");
  if (!ws) return std::unexpected(ws.error());
  const db::SqlValue params[] = {db::sql_uuid(*ws), db::sql_int(limit), db::sql_int(offset)};
  constexpr std::string_view lead = "Failed to list conversations";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto list = summaries(conn->db(), store::kWorkspaceConversationsSql, params);
  if (!list) return std::unexpected(store_failure(lead, list.error()));
  return std::move(*list);
}

CommandResult<std::optional<ConversationDto>> conv_get(const std::string& id_text, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "conversation id");
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to get conversation";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto c = store::get_conversation(conn->db(), *id);
  if (!c) {
    if (c.error().kind() == StoreError::Kind::NotFound) return std::optional<ConversationDto>{};
    return std::unexpected(store_failure(lead, c.error()));
  }
  return std::optional<ConversationDto>(conversation_to_dto(*c));
}

CommandResult<ConversationDto> conv_update_title(const std::string& id_text, std::optional<std::string> title,
                                                 const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "conversation id");
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to update conversation title";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  if (auto changed = store::set_conversation_title(conn->db(), *id, title, clock()); !changed)
    return std::unexpected(store_failure(lead, changed.error()));
  auto c = store::get_conversation(conn->db(), *id);
  if (!c) return std::unexpected(store_failure(lead, c.error()));
  return conversation_to_dto(*c);
}

CommandResult<ConversationDto> conv_update_status(const std::string& id_text, const std::string& status_text,
                                                  const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "conversation id");
  if (!id) return std::unexpected(id.error());
  auto status = store::chat_status_from_str(status_text);
  if (!status)
    return std::unexpected(
        command_error(CommandErrorCode::InvalidStatus,
                      fmt::format("Invalid status '{}'. Valid values are: active, archived, deleted", status_text)));
  constexpr std::string_view lead = "Failed to update conversation status";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  if (auto set = store::set_conversation_status(conn->db(), *id, *status, clock()); !set)
    return std::unexpected(store_failure(lead, set.error()));
  auto c = store::get_conversation(conn->db(), *id);
  if (!c) return std::unexpected(store_failure(lead, c.error()));
  return conversation_to_dto(*c);
}

CommandResult<void> conv_delete(const std::string& id_text, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "conversation id");
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to delete conversation";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto done = store::set_conversation_status(conn->db(), *id, ChatStatus::Deleted, clock());
  if (!done) return std::unexpected(store_failure(lead, done.error()));
  return {};
}

CommandResult<void> conv_clear_all(const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to clear conversations";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error(), CommandErrorCode::ClearAllFailed));
  if (auto r = store::clear_conversations(conn->db()); !r)
    return std::unexpected(store_failure(lead, r.error(), CommandErrorCode::ClearAllFailed));
  return {};
}

}  // namespace

void register_conversation_commands(CommandRegistry& registry) {
  registry.add(command(
      "conv_create",
      [](std::string workspace_id, std::string owner_id, std::optional<std::string> title,
         DbState db) -> Task<CommandResult<ConversationDto>> {
        co_return conv_create(workspace_id, owner_id, std::move(title), *db);
      },
      arg<std::string>("workspaceId"), arg<std::string>("ownerId"), arg<std::optional<std::string>>("title"),
      state<store::DatabasePool>("db")));
  registry.add(command(
      "conv_list",
      [](std::string workspace_id, std::uint32_t limit, std::uint32_t offset,
         DbState db) -> Task<CommandResult<std::vector<ConversationSummaryDto>>> {
        co_return conv_list(workspace_id, limit, offset, *db);
      },
      arg<std::string>("workspaceId"), arg<std::uint32_t>("limit"), arg<std::uint32_t>("offset"),
      state<store::DatabasePool>("db")));
  registry.add(command(
      "conv_get",
      [](std::string id, DbState db) -> Task<CommandResult<std::optional<ConversationDto>>> {
        co_return conv_get(id, *db);
      },
      arg<std::string>("id"), state<store::DatabasePool>("db")));
  registry.add(command(
      "conv_update_title",
      [](std::string id, std::optional<std::string> title, DbState db) -> Task<CommandResult<ConversationDto>> {
        co_return conv_update_title(id, std::move(title), *db);
      },
      arg<std::string>("id"), arg<std::optional<std::string>>("title"), state<store::DatabasePool>("db")));
  registry.add(command(
      "conv_update_status",
      [](std::string id, std::string status, DbState db) -> Task<CommandResult<ConversationDto>> {
        co_return conv_update_status(id, status, *db);
      },
      arg<std::string>("id"), arg<std::string>("status"), state<store::DatabasePool>("db")));
  registry.add(command(
      "conv_delete", [](std::string id, DbState db) -> Task<CommandResult<void>> { co_return conv_delete(id, *db); },
      arg<std::string>("id"), state<store::DatabasePool>("db")));
  registry.add(command(
      "conv_clear_all", [](DbState db) -> Task<CommandResult<void>> { co_return conv_clear_all(*db); },
      state<store::DatabasePool>("db")));
}

}  // namespace kestrin
