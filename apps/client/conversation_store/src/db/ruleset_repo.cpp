#include "store/db/ruleset_repo.hpp"

#include <fmt/format.h>

#include "enum_texts.hpp"

namespace store {

namespace {
constexpr auto kRulesetStatus = db::enum_texts<RulesetStatus>("ruleset status", "active", "archived", "deleted");
}  // namespace

std::string_view ruleset_status_text(RulesetStatus status) noexcept {
  return kRulesetStatus.text(status);
}

StoreResult<RulesetStatus> ruleset_status_from_str(std::string_view text) {
  return kRulesetStatus.parse(text);
}

StoreResult<RuleLibrary> rule_library_from_row(const db::Row& row) {
  RuleLibrary r;
  auto id = row.uuid("id");
  if (!id) return std::unexpected(id.error());
  r.id = *id;
  auto ws = row.uuid("workspace_id");
  if (!ws) return std::unexpected(ws.error());
  r.workspace_id = *ws;
  auto owner = row.uuid("owner_user_id");
  if (!owner) return std::unexpected(owner.error());
  r.owner_user_id = *owner;
  auto name = row.text("name");
  if (!name) return std::unexpected(name.error());
  r.name = std::move(*name);
  auto description = row.optional_text("description");
  if (!description) return std::unexpected(description.error());
  r.description = std::move(*description);
  auto version = row.text("version");
  if (!version) return std::unexpected(version.error());
  r.version = std::move(*version);
  auto status_text = row.text("status");
  if (!status_text) return std::unexpected(status_text.error());
  auto status = ruleset_status_from_str(*status_text);
  if (!status) return std::unexpected(status.error());
  r.status = *status;
  auto created = row.time("created_at");
  if (!created) return std::unexpected(created.error());
  r.created_at = *created;
  auto updated = row.time("updated_at");
  if (!updated) return std::unexpected(updated.error());
  r.updated_at = *updated;
  return r;
}

StoreResult<std::optional<RuleLibrary>> next_rule_library_row(db::Statement& rows) {
  return db::next_row(rows, rule_library_from_row);
}

StoreResult<RuleLibraryFile> rule_library_file_from_row(const db::Row& row) {
  RuleLibraryFile f;
  auto id = row.uuid("id");
  if (!id) return std::unexpected(id.error());
  f.id = *id;
  auto lib = row.uuid("rule_library_id");
  if (!lib) return std::unexpected(lib.error());
  f.rule_library_id = *lib;
  auto type = row.text("content_type");
  if (!type) return std::unexpected(type.error());
  f.content_type = std::move(*type);
  auto path = row.text("file_path");
  if (!path) return std::unexpected(path.error());
  f.file_path = std::move(*path);
  return f;
}

StoreResult<std::vector<RuleLibraryFile>> list_rule_library_files(db::Database& conn, const support::Uuid& library_id) {
  auto stmt = db::prepare(conn, "SELECT * FROM rule_library_files WHERE rule_library_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(library_id)}); !b) return std::unexpected(b.error());
  return db::collect_rows(*stmt, rule_library_file_from_row);
}

StoreResult<void> set_rule_library_status(db::Database& conn, const support::Uuid& library_id, RulesetStatus status,
                                          const support::Clock& clock) {
  auto r = db::execute(
      conn, "UPDATE rule_libraries SET status = ?1, updated_at = ?2 WHERE id = ?3",
      {db::sql_text(ruleset_status_text(status)), db::sql_text(db::now_text(clock)), db::sql_uuid(library_id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<RuleLibrary> get_rule_library(db::Database& conn, const support::Uuid& library_id) {
  auto stmt = db::prepare(conn, "SELECT * FROM rule_libraries WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(library_id)}); !b) return std::unexpected(b.error());
  auto row = next_rule_library_row(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::not_found(fmt::format("RuleLibrary {}", library_id)));
  return std::move(**row);
}

StoreResult<void> insert_rule_library(db::Database& conn, const RuleLibrary& lib) {
  auto r = db::execute(
      conn,
      "INSERT INTO rule_libraries (id, workspace_id, owner_user_id, name, description, version, "
      "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {db::sql_uuid(lib.id), db::sql_uuid(lib.workspace_id), db::sql_uuid(lib.owner_user_id), db::sql_text(lib.name),
       db::sql_optional_text(lib.description), db::sql_text(lib.version), db::sql_text(ruleset_status_text(lib.status)),
       db::sql_time(lib.created_at), db::sql_time(lib.updated_at)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<std::vector<RuleLibrary>> list_rule_libraries(db::Database& conn, const support::Uuid& workspace_id,
                                                          bool include_archived) {
  auto stmt =
      db::prepare(conn, include_archived ? "SELECT * FROM rule_libraries WHERE workspace_id = ?1 AND status IN "
                                           "('active', 'archived') ORDER BY updated_at DESC, rowid"
                                         : "SELECT * FROM rule_libraries WHERE workspace_id = ?1 AND status = 'active' "
                                           "ORDER BY updated_at DESC, rowid");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(workspace_id)}); !b) return std::unexpected(b.error());
  return db::collect_rows(*stmt, rule_library_from_row);
}

StoreResult<void> update_rule_library(db::Database& conn, const support::Uuid& library_id, std::string_view name,
                                      const std::optional<std::string>& description, const support::Clock& clock) {
  auto r = db::execute(conn, "UPDATE rule_libraries SET name = ?1, description = ?2, updated_at = ?3 WHERE id = ?4",
                       {db::sql_text(name), db::sql_optional_text(description), db::sql_text(db::now_text(clock)),
                        db::sql_uuid(library_id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<void> insert_rule_library_file(db::Database& conn, const RuleLibraryFile& file) {
  auto r = db::execute(conn,
                       "INSERT INTO rule_library_files (id, rule_library_id, content_type, file_path) "
                       "VALUES (?1, ?2, ?3, ?4)",
                       {db::sql_uuid(file.id), db::sql_uuid(file.rule_library_id), db::sql_text(file.content_type),
                        db::sql_text(file.file_path)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<void> delete_rule_library_file(db::Database& conn, const support::Uuid& file_id) {
  auto r = db::execute(conn, "DELETE FROM rule_library_files WHERE id = ?1", {db::sql_uuid(file_id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace store
