// Context exclusions: URL patterns and application paths that the user has
// excluded from the context. A pattern is stored once per kind.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/conversation/commands/results.hpp"
#include "kestrin/conversation/commands/store_groups.hpp"
#include "store/db/access.hpp"
#include "store/db/apps_repo.hpp"
#include "store/db/pool.hpp"
#include "store_command.hpp"
#include "support/ascii.hpp"
#include "support/time.hpp"

namespace kestrin {

namespace {

namespace sdb = store::db;

// "url" or "app_path" in any letter case; anything else is refused with the
// text as it was sent.
CommandResult<store::ExclusionType> exclusion_type_of(const std::string& text) {
  const std::string lower = support::ascii::lower(text);
  if (lower == "url") return store::ExclusionType::Url;
  if (lower == "app_path") return store::ExclusionType::AppPath;
  return std::unexpected(
      command_error(CommandErrorCode::InvalidExclusionType,
                    fmt::format("Invalid exclusion_type '{}'. Valid values are: url, app_path", text)));
}

ContextExclusionDto to_dto(const store::ContextExclusion& e) {
  return exclusion_to_dto(e.id, store::exclusion_type_text(e.exclusion_type), e.value, e.created_at);
}

CommandResult<ContextExclusionDto> add_exclusion(const std::string& pattern,
                                                 const std::optional<std::string>& type_text,
                                                 const store::DatabasePool& pool) {
  store::ExclusionType type = store::ExclusionType::AppPath;
  if (type_text) {
    auto t = exclusion_type_of(*type_text);
    if (!t) return std::unexpected(t.error());
    type = *t;
  } else if (pattern.starts_with("http://") || pattern.starts_with("https://")) {
    type = store::ExclusionType::Url;
  }
  constexpr std::string_view lead = "Failed to add exclusion";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  // The row as stored: for a pattern already excluded that is the earlier
  // row, whose id is the one that removes it.
  auto row = store::add_context_exclusion(conn->db(), type, pattern);
  if (!row) return std::unexpected(store_failure(lead, row.error()));
  return to_dto(*row);
}

CommandResult<std::vector<ContextExclusionDto>> list_exclusions(const std::optional<std::string>& type_text,
                                                                const store::DatabasePool& pool) {
  std::optional<store::ExclusionType> type;
  if (type_text) {
    auto t = exclusion_type_of(*type_text);
    if (!t) return std::unexpected(t.error());
    type = *t;
  }
  constexpr std::string_view lead = "Failed to list exclusions";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto stmt = sdb::prepare(conn->db(), type ? store::kListExclusionsOfTypeSql : store::kListExclusionsSql);
  if (!stmt) return std::unexpected(store_failure(lead, stmt.error()));
  if (type) {
    if (auto b = sdb::bind_all(*stmt, {sdb::sql_text(store::exclusion_type_text(*type))}); !b)
      return std::unexpected(store_failure(lead, b.error()));
  }
  auto rows = store::collect_exclusions(*stmt);
  if (!rows) return std::unexpected(store_failure(lead, rows.error()));
  std::vector<ContextExclusionDto> out;
  out.reserve(rows->size());
  for (const auto& e : *rows) out.push_back(to_dto(e));
  return out;
}

CommandResult<void> remove_exclusion(const std::string& id_text, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "exclusion id");
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to remove exclusion";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto r = store::delete_context_exclusion(conn->db(), *id);
  if (!r) return std::unexpected(store_failure(lead, r.error()));
  return {};
}

}  // namespace

void register_exclusion_commands(CommandRegistry& registry) {
  using OptText = std::optional<std::string>;
  registry.add(command(
      "apps_add_exclusion",
      [](std::string pattern, OptText type, DbState db) -> Task<CommandResult<ContextExclusionDto>> {
        co_return add_exclusion(pattern, type, *db);
      },
      arg<std::string>("pattern"), arg<OptText>("exclusionType"), state<store::DatabasePool>("db")));
  registry.add(command(
      "apps_list_exclusions",
      [](OptText type, DbState db) -> Task<CommandResult<std::vector<ContextExclusionDto>>> {
        co_return list_exclusions(type, *db);
      },
      arg<OptText>("exclusionType"), state<store::DatabasePool>("db")));
  registry.add(command(
      "apps_remove_exclusion",
      [](std::string id, DbState db) -> Task<CommandResult<void>> { co_return remove_exclusion(id, *db); },
      arg<std::string>("id"), state<store::DatabasePool>("db")));
}

}  // namespace kestrin
