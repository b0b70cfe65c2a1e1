// Rule libraries and their rule files: records, row mappers and the
// repository operations of `rule_libraries` and `rule_library_files`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/access.hpp"
#include "store/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store {

enum class RulesetStatus { Active, Archived, Deleted };

std::string_view ruleset_status_text(RulesetStatus status) noexcept;
// Exact, case-sensitive; anything else: InvalidOperation "Invalid ruleset status: {text}".
StoreResult<RulesetStatus> ruleset_status_from_str(std::string_view text);

struct RuleLibrary {
  support::Uuid id;
  support::Uuid workspace_id;
  support::Uuid owner_user_id;
  std::string name;
  std::optional<std::string> description;
  std::string version;
  RulesetStatus status = RulesetStatus::Active;
  support::UtcTime created_at;
  support::UtcTime updated_at;
  friend bool operator==(const RuleLibrary&, const RuleLibrary&) = default;
};

struct RuleLibraryFile {
  support::Uuid id;
  support::Uuid rule_library_id;
  std::string content_type;
  std::string file_path;
  friend bool operator==(const RuleLibraryFile&, const RuleLibraryFile&) = default;
};

// Reads the nine columns of `rule_libraries` by name.
StoreResult<RuleLibrary> rule_library_from_row(const db::Row& row);
// Steps the query once: the next library, or nullopt at the end.
StoreResult<std::optional<RuleLibrary>> next_rule_library_row(db::Statement& rows);

StoreResult<RuleLibraryFile> rule_library_file_from_row(const db::Row& row);
// The files of a library in the order SQLite returns them; empty when there
// are none or the library does not exist.
StoreResult<std::vector<RuleLibraryFile>> list_rule_library_files(db::Database& conn, const support::Uuid& library_id);

// Sets the status and `updated_at`; succeeds also when no row has the id.
StoreResult<void> set_rule_library_status(db::Database& conn, const support::Uuid& library_id, RulesetStatus status,
                                          const support::Clock& clock = support::system_clock());

// NotFound "RuleLibrary {id}" when there is no row.
StoreResult<RuleLibrary> get_rule_library(db::Database& conn, const support::Uuid& library_id);
StoreResult<void> insert_rule_library(db::Database& conn, const RuleLibrary& library);
// The workspace's active libraries, with `include_archived` also the archived
// ones (never the deleted), most recently updated first; equal times keep the
// row order. All or nothing.
StoreResult<std::vector<RuleLibrary>> list_rule_libraries(db::Database& conn, const support::Uuid& workspace_id,
                                                          bool include_archived);
// Name, description (none clears it) and `updated_at`; succeeds whether or
// not the id exists.
StoreResult<void> update_rule_library(db::Database& conn, const support::Uuid& library_id, std::string_view name,
                                      const std::optional<std::string>& description,
                                      const support::Clock& clock = support::system_clock());
StoreResult<void> insert_rule_library_file(db::Database& conn, const RuleLibraryFile& file);
// Succeeds whether or not the id exists.
StoreResult<void> delete_rule_library_file(db::Database& conn, const support::Uuid& file_id);

}  // namespace store
