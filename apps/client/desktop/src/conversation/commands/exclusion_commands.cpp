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
#include "support/time.hpp"
#include "store_command.hpp"

namespace kestrin {

namespace {

namespace sdb = store::db;

// "url" or "app_path" in any letter case; anything else is refused with the
// text as it was sent.
CommandResult<store::ExclusionType> exclusion_type_of(const std::string& text) {
  std::string lower = text;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "url") return store::ExclusionType::Url;
  if (lower == "app_path") return store::ExclusionType::AppPath;
  return std::unexpected(command_error(
      CommandErrorCode::InvalidExclusionType,
      fmt::format("Invalid exclusion_type '{}'. Valid values are: url, app_path", text)));
}

ContextExclusionDto to_dto(const store::ContextExclusion& e) {
  return exclusion_to_dto(e.id, store::exclusion_type_text(e.exclusion_type), e.value, e.created_at);
}

CommandResult<ContextExclusionDto> add_exclusion(const std::string& pattern, const std::optional<std::string>& type_text,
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
  const auto kind = sdb::sql_text(store::exclusion_type_text(type));
  auto r = sdb::execute(conn->db(),
                        "INSERT INTO context_exclusions (id, exclusion_type, value, created_at)\n"
                        "               VALUES (?1, ?2, ?3, ?4)\n"
                        "               ON CONFLICT(exclusion_type, value) DO NOTHING",
                        {sdb::sql_uuid(support::Uuid::v4()), kind, sdb::sql_text(pattern),
                         sdb::sql_time(support::now_utc())});
  if (!r) return std::unexpected(store_failure(lead, r.error()));
  // The row as stored: for a pattern already excluded that is the earlier
  // row, whose id is the one that removes it.
  auto stmt = sdb::prepare(conn->db(),
                           "SELECT id, exclusion_type, value, created_at FROM context_exclusions "
                           "WHERE exclusion_type = ?1 AND value = ?2");
  if (!stmt) return std::unexpected(store_failure(lead, stmt.error()));
  if (auto b = sdb::bind_all(*stmt, {kind, sdb::sql_text(pattern)}); !b)
    return std::unexpected(store_failure(lead, b.error()));
  auto row = store::next_context_exclusion_row(*stmt);
  if (!row) return std::unexpected(store_failure(lead, row.error()));
  if (!*row)
    return std::unexpected(store_failure(lead, store::StoreError::not_found(fmt::format("ContextExclusion {}", pattern))));
  return to_dto(**row);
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
  auto r = sdb::execute(conn->db(), "DELETE FROM context_exclusions WHERE id = ?1", {sdb::sql_uuid(*id)});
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
