// Turn links: a turn belongs to a conversation through a row of
// conversation_turn_links, so one turn can be shared by several
// conversations (a branch shares its source's history this way).

#include <cstdint>
#include <memory>
#include <string>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/conversation/commands/store_groups.hpp"
#include "store/db/access.hpp"
#include "store/db/node_repo.hpp"
#include "store/db/pool.hpp"
#include "store_command.hpp"
#include "support/time.hpp"

namespace kestrin {

namespace {

CommandResult<void> link_add(const std::string& conv_text, const std::string& turn_text,
                             const store::DatabasePool& pool) {
  auto conv = parse_id(conv_text, "conv_id");
  if (!conv) return std::unexpected(conv.error());
  auto turn = parse_id(turn_text, "turn_id");
  if (!turn) return std::unexpected(turn.error());
  constexpr std::string_view lead = "Failed to add turn link";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  // An existing link is left as it is (its added_at too).
  auto r = store::link_turn(conn->db(), store::TurnLink{*conv, *turn, support::now_utc()});
  if (!r) return std::unexpected(store_failure(lead, r.error()));
  return {};
}

CommandResult<void> link_remove(const std::string& conv_text, const std::string& turn_text,
                                const store::DatabasePool& pool) {
  auto conv = parse_id(conv_text, "conv_id");
  if (!conv) return std::unexpected(conv.error());
  auto turn = parse_id(turn_text, "turn_id");
  if (!turn) return std::unexpected(turn.error());
  constexpr std::string_view lead = "Failed to remove turn link";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  // The turn itself stays, even when this was its last link.
  auto r = store::unlink_turn(conn->db(), *conv, *turn);
  if (!r) return std::unexpected(store_failure(lead, r.error()));
  return {};
}

CommandResult<bool> link_is_linked(const std::string& conv_text, const std::string& turn_text,
                                   const store::DatabasePool& pool) {
  auto conv = parse_id(conv_text, "conv_id");
  if (!conv) return std::unexpected(conv.error());
  auto turn = parse_id(turn_text, "turn_id");
  if (!turn) return std::unexpected(turn.error());
  constexpr std::string_view lead = "Failed to check turn link";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto linked = store::is_turn_linked(conn->db(), *conv, *turn);
  if (!linked) return std::unexpected(store_failure(lead, linked.error()));
  return *linked;
}

// Gives the target the source's links along the thread that ends at
// `up_to`. No transaction: a repeated copy is harmless, since existing links
// are kept, and links written before a failure stay.
CommandResult<std::uint32_t> link_copy(const std::string& source_text, const std::string& target_text,
                                       const std::string& up_to_text, const store::DatabasePool& pool) {
  auto source = parse_id(source_text, "source_conv_id");
  if (!source) return std::unexpected(source.error());
  auto target = parse_id(target_text, "target_conv_id");
  if (!target) return std::unexpected(target.error());
  auto up_to = parse_id(up_to_text, "up_to_turn_id");
  if (!up_to) return std::unexpected(up_to.error());
  constexpr std::string_view lead = "Failed to copy turn links";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto thread = store::get_turn_lineage(conn->db(), *up_to);
  if (!thread) return std::unexpected(store_failure(lead, thread.error()));
  std::uint32_t copied = 0;
  for (const auto& turn : *thread) {
    auto linked = store::is_turn_linked(conn->db(), *source, turn.id);
    if (!linked) return std::unexpected(store_failure(lead, linked.error()));
    // A gap in the source's links does not end the walk.
    if (!*linked) continue;
    auto r = store::link_turn(conn->db(), store::TurnLink{*target, turn.id, support::now_utc()});
    if (!r) return std::unexpected(store_failure(lead, r.error()));
    ++copied;
  }
  return copied;
}

}  // namespace

void register_turn_link_commands(CommandRegistry& registry) {
  registry.add(command(
      "turn_link_add",
      [](std::string conv_id, std::string turn_id, DbState db) -> Task<CommandResult<void>> {
        co_return link_add(conv_id, turn_id, *db);
      },
      arg<std::string>("convId"), arg<std::string>("turnId"), state<store::DatabasePool>("db")));
  registry.add(command(
      "turn_link_remove",
      [](std::string conv_id, std::string turn_id, DbState db) -> Task<CommandResult<void>> {
        co_return link_remove(conv_id, turn_id, *db);
      },
      arg<std::string>("convId"), arg<std::string>("turnId"), state<store::DatabasePool>("db")));
  registry.add(command(
      "turn_link_copy",
      [](std::string source, std::string target, std::string up_to, DbState db) -> Task<CommandResult<std::uint32_t>> {
        co_return link_copy(source, target, up_to, *db);
      },
      arg<std::string>("sourceConvId"), arg<std::string>("targetConvId"), arg<std::string>("upToTurnId"),
      state<store::DatabasePool>("db")));
  registry.add(command(
      "turn_link_is_linked",
      [](std::string conv_id, std::string turn_id, DbState db) -> Task<CommandResult<bool>> {
        co_return link_is_linked(conv_id, turn_id, *db);
      },
      arg<std::string>("convId"), arg<std::string>("turnId"), state<store::DatabasePool>("db")));
}

}  // namespace kestrin
