// Full-text search over turns and rule libraries, and the rebuild of both
// indexes. The query is an FTS5 expression, bound unchanged as a parameter;
// each hit's record is read back, so what is returned is the record as it
// is stored now, never the indexed text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/conversation/commands/results.hpp"
#include "kestrin/conversation/commands/store_groups.hpp"
#include "store/db/node_repo.hpp"
#include "store/db/pool.hpp"
#include "store/db/ruleset_repo.hpp"
#include "store/db/search_repo.hpp"
#include "store_command.hpp"

namespace kestrin {

namespace {

using Limit = std::optional<std::uint32_t>;

std::int64_t limit_or_default(const Limit& limit) {
  return limit ? static_cast<std::int64_t>(*limit) : store::kDefaultSearchLimit;
}

// Reads the record of every hit, in the hits' order. A record gone since the
// index was read is left out; any other failure ends the search.
template <class Dto, class Get, class Convert>
CommandResult<std::vector<Dto>> records_of(store::db::Database& conn, const std::vector<store::SearchHit>& hits,
                                           std::string_view lead, Get get, Convert convert) {
  std::vector<Dto> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) {
    auto rec = get(conn, hit.id);
    if (!rec) {
      if (rec.error().kind() == store::StoreError::Kind::NotFound) continue;
      return std::unexpected(store_failure(lead, rec.error()));
    }
    out.push_back(convert(*rec));
  }
  return out;
}

CommandResult<std::vector<TurnDto>> turn_records(store::db::Database& conn,
                                                 const store::StoreResult<std::vector<store::SearchHit>>& hits,
                                                 std::string_view lead) {
  if (!hits) return std::unexpected(store_failure(lead, hits.error()));
  return records_of<TurnDto>(conn, *hits, lead, store::get_turn, turn_to_dto);
}

CommandResult<std::vector<TurnDto>> search_turns(const std::string& query, const Limit& limit,
                                                 const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to search turns";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  return turn_records(conn->db(), store::search_turns(conn->db(), query, limit_or_default(limit)), lead);
}

CommandResult<std::vector<TurnDto>> search_turns_in_conversation(const std::string& conv_text, const std::string& query,
                                                                 const Limit& limit, const store::DatabasePool& pool) {
  auto conv = parse_id(conv_text, "conv_id");
  if (!conv) return std::unexpected(conv.error());
  constexpr std::string_view lead = "Failed to search turns in conversation";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  return turn_records(conn->db(),
                      store::search_turns_in_conversation(conn->db(), query, *conv, limit_or_default(limit)), lead);
}

CommandResult<std::vector<RuleLibraryDto>> search_rule_libraries(const std::string& query,
                                                                 const std::optional<std::string>& workspace_text,
                                                                 const Limit& limit, const store::DatabasePool& pool) {
  // An empty text is not "every workspace": it is checked like any id.
  std::optional<support::Uuid> workspace;
  if (workspace_text) {
    auto id = parse_id(*workspace_text, "workspace_id");
    if (!id) return std::unexpected(id.error());
    workspace = *id;
  }
  constexpr std::string_view lead = "Failed to search rule libraries";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto hits = workspace
                  ? store::search_rule_libraries_in_workspace(conn->db(), query, *workspace, limit_or_default(limit))
                  : store::search_rule_libraries(conn->db(), query, limit_or_default(limit));
  if (!hits) return std::unexpected(store_failure(lead, hits.error()));
  return records_of<RuleLibraryDto>(conn->db(), *hits, lead, store::get_rule_library, rule_library_to_dto);
}

// The four statements run in one transaction, so a search running meanwhile
// never sees the emptied indexes, and a failure leaves them as they were.
CommandResult<void> search_rebuild_index(const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to rebuild search indexes";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto work = store::UnitOfWork::begin(conn->db(), store::UnitOfWork::Lock::Immediate);
  if (!work) return std::unexpected(store_failure(lead, work.error()));
  if (auto r = store::rebuild_search_indexes(work->db()); !r) return std::unexpected(store_failure(lead, r.error()));
  if (auto c = work->commit(); !c) return std::unexpected(store_failure(lead, c.error()));
  return {};
}

}  // namespace

void register_search_commands(CommandRegistry& registry) {
  registry.add(command(
      "search_turns",
      [](std::string query, Limit limit, DbState db) -> Task<CommandResult<std::vector<TurnDto>>> {
        co_return search_turns(query, limit, *db);
      },
      arg<std::string>("query"), arg<Limit>("limit"), state<store::DatabasePool>("db")));
  registry.add(command(
      "search_turns_in_conversation",
      [](std::string conv_id, std::string query, Limit limit, DbState db) -> Task<CommandResult<std::vector<TurnDto>>> {
        co_return search_turns_in_conversation(conv_id, query, limit, *db);
      },
      arg<std::string>("convId"), arg<std::string>("query"), arg<Limit>("limit"), state<store::DatabasePool>("db")));
  registry.add(command(
      "search_rule_libraries",
      [](std::string query, std::optional<std::string> workspace_id, Limit limit,
         DbState db) -> Task<CommandResult<std::vector<RuleLibraryDto>>> {
        co_return search_rule_libraries(query, workspace_id, limit, *db);
      },
      arg<std::string>("query"), arg<std::optional<std::string>>("workspaceId"), arg<Limit>("limit"),
      state<store::DatabasePool>("db")));
  registry.add(command(
      "search_rebuild_index", [](DbState db) -> Task<CommandResult<void>> { co_return search_rebuild_index(*db); },
      state<store::DatabasePool>("db")));
}

}  // namespace kestrin
