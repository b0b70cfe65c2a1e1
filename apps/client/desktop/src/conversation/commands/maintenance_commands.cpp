// Database maintenance: compaction of the file and the schema version kept in
// its header. Both have failure codes of their own.

#include <cstdint>
#include <memory>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/conversation/commands/store_groups.hpp"
#include "store/db/pool.hpp"
#include "store/db/schema.hpp"
#include "store_command.hpp"

namespace kestrin {

namespace {

CommandResult<void> db_vacuum(const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to vacuum database";
  constexpr auto code = CommandErrorCode::VacuumFailed;
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error(), code));
  auto r = store::db::vacuum(conn->db());
  if (!r) return std::unexpected(store_failure(lead, r.error(), code));
  return {};
}

CommandResult<std::int32_t> db_schema_version(const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to get schema version";
  constexpr auto code = CommandErrorCode::SchemaVersionFailed;
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error(), code));
  auto version = store::db::schema_version(conn->db());
  if (!version) return std::unexpected(store_failure(lead, version.error(), code));
  return *version;
}

}  // namespace

void register_maintenance_commands(CommandRegistry& registry) {
  registry.add(command(
      "db_vacuum", [](DbState db) -> Task<CommandResult<void>> { co_return db_vacuum(*db); },
      state<store::DatabasePool>("db")));
  registry.add(command(
      "db_schema_version", [](DbState db) -> Task<CommandResult<std::int32_t>> { co_return db_schema_version(*db); },
      state<store::DatabasePool>("db")));
}

}  // namespace kestrin
