// Rule libraries (rulesets) and the files attached to them. Every statement
// runs in autocommit mode; an update answers the row as read back after it.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/conversation/commands/results.hpp"
#include "kestrin/conversation/commands/rule_files.hpp"
#include "kestrin/conversation/commands/store_groups.hpp"
#include "store/db/pool.hpp"
#include "store/db/ruleset_repo.hpp"
#include "store_command.hpp"
#include "support/files.hpp"
#include "support/time.hpp"

namespace kestrin {

namespace {

namespace sdb = store::db;

constexpr std::string_view kLibraryWord = "rule library id";
constexpr std::string_view kLibraryIdWord = "library_id";

CommandResult<RuleLibraryDto> create(const std::string& workspace_text, const std::string& owner_text,
                                     const std::string& name, const std::optional<std::string>& description,
                                     const store::DatabasePool& pool) {
  auto workspace = parse_id(workspace_text, "workspace_id");
  if (!workspace) return std::unexpected(workspace.error());
  auto owner = parse_id(owner_text, "owner_id");
  if (!owner) return std::unexpected(owner.error());
  const auto now = support::now_utc();
  store::RuleLibrary lib{support::Uuid::v4(),          *workspace, *owner, name, description, "1.0",
                         store::RulesetStatus::Active, now,        now};
  constexpr std::string_view lead = "Failed to create rule library";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto r = store::insert_rule_library(conn->db(), lib);
  if (!r) return std::unexpected(store_failure(lead, r.error()));
  return rule_library_to_dto(lib);
}

CommandResult<std::optional<RuleLibraryDto>> get(const std::string& id_text, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, kLibraryWord);
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to get rule library";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto lib = store::get_rule_library(conn->db(), *id);
  if (!lib) {
    if (lib.error().kind() == store::StoreError::Kind::NotFound) return std::optional<RuleLibraryDto>{};
    return std::unexpected(store_failure(lead, lib.error()));
  }
  return std::optional<RuleLibraryDto>(rule_library_to_dto(*lib));
}

// Active libraries; with `include_archived` also the deactivated (archived)
// ones, so they can be activated again. Deleted ones never.
CommandResult<std::vector<RuleLibraryDto>> list(const std::string& workspace_text, bool include_archived,
                                                const store::DatabasePool& pool) {
  auto workspace = parse_id(workspace_text, "workspace_id");
  if (!workspace) return std::unexpected(workspace.error());
  constexpr std::string_view lead = "Failed to list rule libraries";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto libs = store::list_rule_libraries(conn->db(), *workspace, include_archived);
  if (!libs) return std::unexpected(store_failure(lead, libs.error()));
  return rule_libraries_to_dtos(*libs);
}

// Reads the library back after a change; an id without a library fails here
// with the store's NotFound.
CommandResult<RuleLibraryDto> read_back(sdb::Database& conn, const support::Uuid& id, std::string_view lead) {
  auto lib = store::get_rule_library(conn, id);
  if (!lib) return std::unexpected(store_failure(lead, lib.error()));
  return rule_library_to_dto(*lib);
}

CommandResult<RuleLibraryDto> update(const std::string& id_text, const std::string& name,
                                     const std::optional<std::string>& description, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, kLibraryWord);
  if (!id) return std::unexpected(id.error());
  constexpr std::string_view lead = "Failed to update rule library";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  // An absent description clears the stored one.
  auto r = store::update_rule_library(conn->db(), *id, name, description);
  if (!r) return std::unexpected(store_failure(lead, r.error()));
  return read_back(conn->db(), *id, lead);
}

CommandResult<RuleLibraryDto> set_status(const support::Uuid& id, store::RulesetStatus status, std::string_view lead,
                                         const store::DatabasePool& pool) {
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  if (auto r = store::set_rule_library_status(conn->db(), id, status); !r)
    return std::unexpected(store_failure(lead, r.error()));
  return read_back(conn->db(), id, lead);
}

CommandResult<RuleLibraryDto> update_status(const std::string& id_text, const std::string& status_text,
                                            const store::DatabasePool& pool) {
  auto id = parse_id(id_text, kLibraryWord);
  if (!id) return std::unexpected(id.error());
  auto status = store::ruleset_status_from_str(status_text);
  if (!status)
    return std::unexpected(
        command_error(CommandErrorCode::InvalidStatus,
                      fmt::format("Invalid status '{}'. Valid values are: active, archived, deleted", status_text)));
  return set_status(*id, *status, "Failed to update rule library status", pool);
}

CommandResult<RuleLibraryDto> archive(const std::string& id_text, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, kLibraryWord);
  if (!id) return std::unexpected(id.error());
  return set_status(*id, store::RulesetStatus::Archived, "Failed to archive rule library", pool);
}

CommandResult<RuleLibraryFileDto> add_file(const std::string& library_text, const std::string& file_path,
                                           const std::string& content_type, const store::DatabasePool& pool) {
  auto library = parse_id(library_text, kLibraryIdWord);
  if (!library) return std::unexpected(library.error());
  // The path is kept as the user chose it; it is checked when it is read.
  const store::RuleLibraryFile file{support::Uuid::v4(), *library, content_type, file_path};
  constexpr std::string_view lead = "Failed to add file";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  // Any status will do: files can be added to archived and deleted libraries.
  if (auto lib = store::get_rule_library(conn->db(), *library); !lib) {
    if (lib.error().kind() == store::StoreError::Kind::NotFound)
      return std::unexpected(
          command_error(CommandErrorCode::NotFound, fmt::format("Rule library not found: {}", *library)));
    return std::unexpected(store_failure(lead, lib.error()));
  }
  auto r = store::insert_rule_library_file(conn->db(), file);
  if (!r) return std::unexpected(store_failure(lead, r.error()));
  return rule_library_file_to_dto(file);
}

CommandResult<std::vector<RuleLibraryFileDto>> get_files(const std::string& library_text,
                                                         const store::DatabasePool& pool) {
  auto library = parse_id(library_text, kLibraryIdWord);
  if (!library) return std::unexpected(library.error());
  constexpr std::string_view lead = "Failed to get files";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto files = store::list_rule_library_files(conn->db(), *library);
  if (!files) return std::unexpected(store_failure(lead, files.error()));
  std::vector<RuleLibraryFileDto> out;
  out.reserve(files->size());
  for (const auto& f : *files) out.push_back(rule_library_file_to_dto(f));
  return out;
}

CommandResult<std::uint32_t> delete_files(const std::string& library_text, const std::vector<std::string>& paths,
                                          const store::DatabasePool& pool) {
  auto library = parse_id(library_text, kLibraryIdWord);
  if (!library) return std::unexpected(library.error());
  constexpr std::string_view lead = "Failed to delete files";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto files = store::list_rule_library_files(conn->db(), *library);
  if (!files) return std::unexpected(store_failure(lead, files.error()));
  std::uint32_t deleted = 0;
  for (const auto& f : *files) {
    // Byte-for-byte comparison: no case folding, trimming or normalisation.
    if (std::find(paths.begin(), paths.end(), f.file_path) == paths.end()) continue;
    auto r = store::delete_rule_library_file(conn->db(), f.id);
    if (!r) return std::unexpected(store_failure(lead, r.error()));
    ++deleted;
  }
  return deleted;
}

}  // namespace

void register_rule_library_commands(CommandRegistry& registry) {
  using OptText = std::optional<std::string>;
  registry.add(command(
      "rule_lib_create",
      [](std::string workspace_id, std::string owner_id, std::string name, OptText description, DbState db)
          -> Task<CommandResult<RuleLibraryDto>> { co_return create(workspace_id, owner_id, name, description, *db); },
      arg<std::string>("workspaceId"), arg<std::string>("ownerId"), arg<std::string>("name"),
      arg<OptText>("description"), state<store::DatabasePool>("db")));
  registry.add(command(
      "rule_lib_get",
      [](std::string id, DbState db) -> Task<CommandResult<std::optional<RuleLibraryDto>>> { co_return get(id, *db); },
      arg<std::string>("id"), state<store::DatabasePool>("db")));
  registry.add(command(
      "rule_lib_list",
      [](std::string workspace_id, std::optional<bool> include_archived,
         DbState db) -> Task<CommandResult<std::vector<RuleLibraryDto>>> {
        co_return list(workspace_id, include_archived.value_or(false), *db);
      },
      arg<std::string>("workspaceId"), arg<std::optional<bool>>("includeArchived"), state<store::DatabasePool>("db")));
  registry.add(command(
      "rule_lib_update",
      [](std::string id, std::string name, OptText description, DbState db) -> Task<CommandResult<RuleLibraryDto>> {
        co_return update(id, name, description, *db);
      },
      arg<std::string>("id"), arg<std::string>("name"), arg<OptText>("description"), state<store::DatabasePool>("db")));
  registry.add(command(
      "rule_lib_update_status",
      [](std::string id, std::string status, DbState db) -> Task<CommandResult<RuleLibraryDto>> {
        co_return update_status(id, status, *db);
      },
      arg<std::string>("id"), arg<std::string>("status"), state<store::DatabasePool>("db")));
  registry.add(command(
      "rule_lib_archive",
      [](std::string id, DbState db) -> Task<CommandResult<RuleLibraryDto>> { co_return archive(id, *db); },
      arg<std::string>("id"), state<store::DatabasePool>("db")));
  registry.add(command(
      "rule_lib_add_file",
      [](std::string library_id, std::string file_path, std::string content_type, DbState db)
          -> Task<CommandResult<RuleLibraryFileDto>> { co_return add_file(library_id, file_path, content_type, *db); },
      arg<std::string>("libraryId"), arg<std::string>("filePath"), arg<std::string>("contentType"),
      state<store::DatabasePool>("db")));
  registry.add(command(
      "rule_lib_get_files",
      [](std::string library_id, DbState db) -> Task<CommandResult<std::vector<RuleLibraryFileDto>>> {
        co_return get_files(library_id, *db);
      },
      arg<std::string>("libraryId"), state<store::DatabasePool>("db")));
  registry.add(command(
      "rule_lib_delete_files",
      [](std::string library_id, std::vector<std::string> file_paths,
         DbState db) -> Task<CommandResult<std::uint32_t>> { co_return delete_files(library_id, file_paths, *db); },
      arg<std::string>("libraryId"), arg<std::vector<std::string>>("filePaths"), state<store::DatabasePool>("db")));
}

std::expected<std::string, std::string> read_rule_file(const std::string& path, std::uint64_t limit) {
  auto bytes = support::read_regular_file(path, limit);
  if (bytes) return std::string(bytes->begin(), bytes->end());
  switch (bytes.error().kind) {
    case support::FileReadError::Kind::NotRegular:
      return std::unexpected(fmt::format("Rule file '{}' is not a regular file", path));
    case support::FileReadError::Kind::TooLarge:
      return std::unexpected(fmt::format("Rule file '{}' is larger than the limit of {} bytes", path, limit));
    case support::FileReadError::Kind::Unreadable: break;
  }
  return std::unexpected(fmt::format("Rule file '{}' could not be read: {}", path, bytes.error().reason));
}

}  // namespace kestrin
