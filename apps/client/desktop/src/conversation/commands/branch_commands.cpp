// Branches: a branch is a new conversation that shares, by links, the thread
// of turns from the top of the turn tree down to the turn it was made at.
// Branches nest at most two deep below a top conversation.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/db/node_repo.hpp"
#include "store_command.hpp"

namespace kestrin {

namespace {

using namespace store_command;
using store::Conversation;

// The deepest level a conversation may be branched from is one less.
constexpr std::uint8_t kMaxBranchLevel = 2;

StoreResult<Conversation> create_branch(db::Database& conn, const support::Uuid& source_id,
                                        const support::Uuid& turn_id, std::optional<std::string> title) {
  auto work = store::UnitOfWork::begin(conn, store::UnitOfWork::Lock::Deferred);
  if (!work) return std::unexpected(work.error());

  auto source = store::get_conversation(conn, source_id);
  if (!source) return std::unexpected(source.error());
  if (source->branch_level > kMaxBranchLevel - 1)
    return std::unexpected(StoreError::invalid_operation(
        fmt::format("Cannot branch conversation at max branch level ({}). Max allowed is {}.", source->branch_level,
                    kMaxBranchLevel)));

  auto turn = store::get_turn(conn, turn_id);
  if (!turn) return std::unexpected(turn.error());
  auto linked = store::is_turn_linked(conn, source_id, turn_id);
  if (!linked) return std::unexpected(linked.error());
  if (!*linked)
    return std::unexpected(
        StoreError::invalid_operation(fmt::format("Turn {} is not linked to conversation {}", turn_id, source_id)));
  if (turn->status != store::NodeStatus::complete)
    return std::unexpected(StoreError::invalid_operation(fmt::format(
        "Cannot branch from turn with status '{}'. Turn must be Complete.", store::display_name(turn->status))));

  Conversation branch = store::new_branch_conversation(*source, source->owner_user_id, clock());
  branch.title = std::move(title);
  if (auto r = store::insert_conversation(conn, branch); !r) return std::unexpected(r.error());

  auto thread = store::get_turn_lineage(conn, turn_id);
  if (!thread) return std::unexpected(thread.error());
  for (const auto& node : *thread) {
    if (auto r = store::link_turn(conn, store::TurnLink{branch.id, node.id, now()}); !r)
      return std::unexpected(r.error());
  }
  if (auto r = work->commit(); !r) return std::unexpected(r.error());
  return branch;
}

CommandResult<ConversationDto> conv_branch(const std::string& source_text, const std::string& turn_text,
                                           std::optional<std::string> title, const store::DatabasePool& pool) {
  auto source = parse_id(source_text, "source_conv_id");
  if (!source) return std::unexpected(source.error());
  auto turn = parse_id(turn_text, "branch_at_turn_id");
  if (!turn) return std::unexpected(turn.error());
  constexpr std::string_view lead = "Failed to create branch";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto branch = create_branch(conn->db(), *source, *turn, std::move(title));
  if (!branch) return std::unexpected(store_failure(lead, branch.error()));
  return conversation_to_dto(*branch);
}

CommandResult<std::vector<ConversationSummaryDto>> conv_list_branches(const std::string& id_text,
                                                                      const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "conversation id");
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to list branches";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto stmt = db::prepare(conn->db(), store::kConversationBranchesSql);
  if (!stmt) return std::unexpected(store_failure(lead, stmt.error()));
  const db::SqlValue params[] = {db::sql_uuid(*id)};
  auto rows = store::collect_conversation_rows(*stmt, params);
  if (!rows) return std::unexpected(store_failure(lead, rows.error()));
  std::vector<ConversationSummaryDto> out;
  for (const auto& c : *rows) {
    auto turns = store::list_conversation_turns(conn->db(), c.id);
    if (!turns) return std::unexpected(store_failure(lead, turns.error()));
    out.push_back(conversation_summary_from(c, *turns));
  }
  return out;
}

CommandResult<std::vector<ConversationDto>> conv_get_lineage(const std::string& id_text,
                                                             const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "conversation id");
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to get lineage";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  std::vector<Conversation> chain;
  std::unordered_set<support::Uuid> seen;
  std::optional<support::Uuid> next = *id;
  while (next) {
    // A damaged file whose parents loop back is refused, not followed for ever.
    if (!seen.insert(*next).second)
      return std::unexpected(store_failure(
          lead, StoreError::invalid_operation(fmt::format("the parent chain of {} loops back to {}", *id, *next))));
    auto c = store::get_conversation(conn->db(), *next);
    if (!c) return std::unexpected(store_failure(lead, c.error()));
    next = c->parent_chat_id;
    chain.push_back(std::move(*c));
  }
  std::reverse(chain.begin(), chain.end());
  std::vector<ConversationDto> out;
  out.reserve(chain.size());
  for (const auto& c : chain) out.push_back(conversation_to_dto(c));
  return out;
}

}  // namespace

void register_branch_commands(CommandRegistry& registry) {
  registry.add(command(
      "conv_branch",
      [](std::string source, std::string turn, std::optional<std::string> title, DbState db)
          -> Task<CommandResult<ConversationDto>> { co_return conv_branch(source, turn, std::move(title), *db); },
      arg<std::string>("sourceConvId"), arg<std::string>("branchAtTurnId"), arg<std::optional<std::string>>("title"),
      state<store::DatabasePool>("db")));
  registry.add(command(
      "conv_list_branches",
      [](std::string id, DbState db) -> Task<CommandResult<std::vector<ConversationSummaryDto>>> {
        co_return conv_list_branches(id, *db);
      },
      arg<std::string>("id"), state<store::DatabasePool>("db")));
  registry.add(command(
      "conv_get_lineage",
      [](std::string id, DbState db) -> Task<CommandResult<std::vector<ConversationDto>>> {
        co_return conv_get_lineage(id, *db);
      },
      arg<std::string>("id"), state<store::DatabasePool>("db")));
}

}  // namespace kestrin
