// Turns: create, read (one, a conversation's, a thread), replace the payload,
// star and delete. A turn's place in the tree (parent, depth, path, root) is
// fixed when it is created.

#include <optional>
#include <string>
#include <vector>

#include "kestrin/conversation/commands/turn_node.hpp"
#include "store/db/node_repo.hpp"
#include "store/model/references.hpp"
#include "store_command.hpp"

namespace kestrin {

store::CNode new_turn_node(const store::CNode* parent, std::string user_text, support::UtcTime now) {
  store::CNode n;
  n.id = support::Uuid::v4();
  n.created_at = now;
  if (parent == nullptr) {
    n.path = {n.id};
    n.depth = 0;
  } else {
    n.parent_id = parent->id;
    n.path = parent->path;
    n.path.push_back(n.id);
    n.root_id = parent->root_id;
    if (n.path.size() > kMaxPathIds) {
      // The path no longer reaches the root: remember the root instead.
      if (!n.root_id) n.root_id = n.path.front();
      n.path.erase(n.path.begin(), n.path.end() - static_cast<std::ptrdiff_t>(kMaxPathIds));
    }
    n.depth = parent->depth + 1;
    n.policy_snapshot = parent->policy_snapshot;
  }
  n.node_type = store::NodeType::turn;
  n.status = store::NodeStatus::awaiting_response;
  n.version = 0;
  n.schema_version = 2;
  n.is_important = false;
  store::TurnPayload payload;
  payload.user.text = std::move(user_text);
  n.payload = store::NodePayload(std::move(payload));
  return n;
}

namespace {

using namespace store_command;
using store::CNode;

StoreResult<CNode> create_turn(db::Database& conn, const support::Uuid& conv_id,
                               const std::optional<support::Uuid>& parent_id, std::string user_text) {
  auto work = store::UnitOfWork::begin(conn, store::UnitOfWork::Lock::Deferred);
  if (!work) return std::unexpected(work.error());
  if (auto c = store::get_conversation(conn, conv_id); !c) {
    if (c.error().kind() == StoreError::Kind::NotFound)
      return std::unexpected(StoreError::not_found(fmt::format("Conversation {}", conv_id)));
    return std::unexpected(c.error());
  }
  std::optional<CNode> parent;
  if (parent_id) {
    auto p = store::get_turn(conn, *parent_id);
    if (!p) {
      if (p.error().kind() == StoreError::Kind::NotFound)
        return std::unexpected(StoreError::not_found(fmt::format("Parent turn {}", *parent_id)));
      return std::unexpected(p.error());
    }
    auto linked = store::is_turn_linked(conn, conv_id, *parent_id);
    if (!linked) return std::unexpected(linked.error());
    if (!*linked)
      return std::unexpected(StoreError::invalid_operation(
          fmt::format("Parent turn {} is not linked to conversation {}", *parent_id, conv_id)));
    parent = std::move(*p);
  }

  CNode node = new_turn_node(parent ? &*parent : nullptr, std::move(user_text), now());
  if (auto r = store::insert_turn(conn, node); !r) return std::unexpected(r.error());
  if (auto r = store::link_turn(conn, store::TurnLink{conv_id, node.id, now()}); !r) return std::unexpected(r.error());
  if (auto r = work->commit(); !r) return std::unexpected(r.error());
  return node;
}

CommandResult<TurnDto> turn_create(const std::string& conv_text, const std::optional<std::string>& parent_text,
                                   std::string user_text, const store::DatabasePool& pool) {
  auto conv = parse_id(conv_text, "conv_id");
  if (!conv) return std::unexpected(conv.error());
  std::optional<support::Uuid> parent;
  if (parent_text) {
    auto p = parse_id(*parent_text, "parent_turn_id");
    if (!p) return std::unexpected(p.error());
    parent = *p;
  }
  constexpr std::string_view lead = "Failed to create turn";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto node = create_turn(conn->db(), *conv, parent, std::move(user_text));
  if (!node) return std::unexpected(store_failure(lead, node.error()));
  return turn_to_dto(*node);
}

CommandResult<std::optional<TurnDto>> turn_get(const std::string& id_text, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "turn id");
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to get turn";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto node = store::get_turn(conn->db(), *id);
  if (!node) {
    if (node.error().kind() == StoreError::Kind::NotFound) return std::optional<TurnDto>{};
    return std::unexpected(store_failure(lead, node.error()));
  }
  return std::optional<TurnDto>(turn_to_dto(*node));
}

CommandResult<std::vector<TurnDto>> turn_get_for_conversation(const std::string& conv_text,
                                                              const store::DatabasePool& pool) {
  auto conv = parse_id(conv_text, "conv_id");
  if (!conv) return std::unexpected(conv.error());
  constexpr std::string_view lead = "Failed to get turns for conversation";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto nodes = store::list_conversation_turns(conn->db(), *conv);
  if (!nodes) return std::unexpected(store_failure(lead, nodes.error()));
  return turns_to_dtos(*nodes);
}

CommandResult<std::vector<TurnDto>> turn_get_thread(const std::string& id_text, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "turn id");
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to get thread";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto nodes = store::get_turn_lineage(conn->db(), *id);
  if (!nodes) return std::unexpected(store_failure(lead, nodes.error()));
  return turns_to_dtos(*nodes);
}

CommandResult<TurnDto> turn_update_payload(const std::string& id_text, const std::string& payload_text,
                                           const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "turn id");
  if (!id) return std::unexpected(id.error());
  auto payload = store::node_payload_from_str(payload_text);
  if (!payload)
    return std::unexpected(command_error(CommandErrorCode::InvalidPayload,
                                         fmt::format("Invalid payload JSON: {}", payload.error().display())));
  constexpr std::string_view lead = "Failed to update turn payload";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  // Stored in the writer's canonical form, not as the caller wrote it.
  if (auto changed = store::set_turn_payload(conn->db(), *id, *payload); !changed)
    return std::unexpected(store_failure(lead, changed.error()));
  auto node = store::get_turn(conn->db(), *id);
  if (!node) return std::unexpected(store_failure(lead, node.error()));
  return turn_to_dto(*node);
}

CommandResult<void> turn_set_important(const std::string& id_text, bool important, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "turn id");
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to set important flag";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  // The one column, so that a payload or state written meanwhile stays.
  if (auto changed = store::set_turn_important(conn->db(), *id, important); !changed)
    return std::unexpected(store_failure(lead, changed.error()));
  return {};
}

CommandResult<void> turn_delete(const std::string& id_text, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "turn id");
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to delete turn";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto done = store::delete_turn(conn->db(), *id);
  if (!done) return std::unexpected(store_failure(lead, done.error()));
  return {};
}

}  // namespace

void register_turn_commands(CommandRegistry& registry) {
  registry.add(command(
      "turn_create",
      [](std::string conv, std::optional<std::string> parent, std::string user_text, DbState db)
          -> Task<CommandResult<TurnDto>> { co_return turn_create(conv, parent, std::move(user_text), *db); },
      arg<std::string>("convId"), arg<std::optional<std::string>>("parentTurnId"), arg<std::string>("userText"),
      state<store::DatabasePool>("db")));
  registry.add(command(
      "turn_get",
      [](std::string id, DbState db) -> Task<CommandResult<std::optional<TurnDto>>> { co_return turn_get(id, *db); },
      arg<std::string>("id"), state<store::DatabasePool>("db")));
  registry.add(command(
      "turn_get_for_conversation",
      [](std::string conv, DbState db) -> Task<CommandResult<std::vector<TurnDto>>> {
        co_return turn_get_for_conversation(conv, *db);
      },
      arg<std::string>("convId"), state<store::DatabasePool>("db")));
  registry.add(command(
      "turn_get_thread",
      [](std::string id, DbState db) -> Task<CommandResult<std::vector<TurnDto>>> {
        co_return turn_get_thread(id, *db);
      },
      arg<std::string>("id"), state<store::DatabasePool>("db")));
  registry.add(command(
      "turn_update_payload",
      [](std::string id, std::string payload, DbState db) -> Task<CommandResult<TurnDto>> {
        co_return turn_update_payload(id, payload, *db);
      },
      arg<std::string>("id"), arg<std::string>("payload"), state<store::DatabasePool>("db")));
  registry.add(command(
      "turn_set_important",
      [](std::string id, bool important, DbState db) -> Task<CommandResult<void>> {
        co_return turn_set_important(id, important, *db);
      },
      arg<std::string>("id"), arg<bool>("important"), state<store::DatabasePool>("db")));
  registry.add(command(
      "turn_delete", [](std::string id, DbState db) -> Task<CommandResult<void>> { co_return turn_delete(id, *db); },
      arg<std::string>("id"), state<store::DatabasePool>("db")));
}

}  // namespace kestrin
