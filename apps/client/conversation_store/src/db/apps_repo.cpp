#include "store/db/apps_repo.hpp"

#include <fmt/format.h>

#include "enum_texts.hpp"
#include "try_assign.hpp"

namespace store {

namespace {
constexpr auto kAppStatus = db::enum_texts<AppStatus>("app status", "whitelisted", "blacklisted");
constexpr auto kExclusionType = db::enum_texts<ExclusionType>("block type", "url", "app_path");

StoreResult<ContextExclusion> context_exclusion_from_row(const db::Statement& row) {
  ContextExclusion e;
  KESTRIN_TRY_ASSIGN(e.id, db::uuid_at(row, 0));
  std::string type_text;
  KESTRIN_TRY_ASSIGN(type_text, db::text_at(row, 1));
  KESTRIN_TRY_ASSIGN(e.exclusion_type, parse_exclusion_type(type_text));
  KESTRIN_TRY_ASSIGN(e.value, db::text_at(row, 2));
  KESTRIN_TRY_ASSIGN(e.created_at, db::time_at(row, 3));
  return e;
}
}  // namespace

std::string_view app_status_text(AppStatus status) noexcept {
  return kAppStatus.text(status);
}

StoreResult<AppStatus> parse_app_status(std::string_view text) {
  return kAppStatus.parse(text);
}

std::string_view exclusion_type_text(ExclusionType type) noexcept {
  return kExclusionType.text(type);
}

StoreResult<ExclusionType> parse_exclusion_type(std::string_view text) {
  return kExclusionType.parse(text);
}

StoreResult<DiscoveredApplication> discovered_application_from_row(const db::Row& row) {
  DiscoveredApplication a;
  db::ColumnText id, status, last_seen;
  KESTRIN_TRY_ASSIGN(id, row.column_text("id"));
  KESTRIN_TRY_ASSIGN(status, row.column_text("status"));
  KESTRIN_TRY_ASSIGN(last_seen, row.column_text("last_seen_at"));
  KESTRIN_TRY_ASSIGN(a.bundle_id, row.text("bundle_id"));
  KESTRIN_TRY_ASSIGN(a.display_name, row.text("display_name"));
  KESTRIN_TRY_ASSIGN(a.app_path, row.text("app_path"));
  KESTRIN_TRY_ASSIGN(a.icon_data, row.optional_blob("icon_data"));
  KESTRIN_TRY_ASSIGN(a.id, db::parse_uuid(id));
  KESTRIN_TRY_ASSIGN(a.status, parse_app_status(status.text));
  KESTRIN_TRY_ASSIGN(a.last_seen_at, db::parse_time(last_seen));
  return a;
}

StoreResult<std::optional<DiscoveredApplication>> next_application_row(db::Statement& rows) {
  return db::next_row(rows, discovered_application_from_row);
}

StoreResult<DiscoveredApplication> query_application_row(db::Statement& stmt, std::string_view param) {
  if (auto b = db::bind_all(stmt, {db::sql_text(param)}); !b) return std::unexpected(b.error());
  auto row = next_application_row(stmt);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::database(db::query_returned_no_rows()));
  return std::move(**row);
}

StoreResult<std::vector<DiscoveredApplication>> list_applications(db::Database& conn) {
  auto stmt =
      db::prepare(conn, "SELECT * FROM discovered_applications ORDER BY display_name COLLATE NOCASE, display_name");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return db::collect_rows(*stmt, discovered_application_from_row);
}

StoreResult<std::optional<DiscoveredApplication>> get_application_by_bundle_id(db::Database& conn,
                                                                               std::string_view bundle_id) {
  auto stmt = db::prepare(conn, kApplicationByBundleIdSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto app = query_application_row(*stmt, bundle_id);
  if (app) return std::optional<DiscoveredApplication>{std::move(*app)};
  if (db::is_query_returned_no_rows(app.error())) return std::optional<DiscoveredApplication>{};
  return std::unexpected(std::move(app.error()));
}

StoreResult<void> upsert_discovered_application(db::Database& conn, const DiscoveredApplication& app) {
  auto stmt = db::prepare(conn,
                          "INSERT INTO discovered_applications "
                          "(id, bundle_id, display_name, app_path, icon_data, status, last_seen_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                          "ON CONFLICT(id) DO UPDATE SET bundle_id = ?2, display_name = ?3, app_path = ?4, "
                          "icon_data = ?5, status = ?6, last_seen_at = ?7");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const db::BlobOrValue icon = app.icon_data ? db::BlobOrValue(std::span<const std::uint8_t>(*app.icon_data))
                                             : db::BlobOrValue(db::SqlValue(nullptr));
  const db::BlobOrValue params[] = {db::sql_uuid(app.id),
                                    db::sql_text(app.bundle_id),
                                    db::sql_text(app.display_name),
                                    db::sql_text(app.app_path),
                                    icon,
                                    db::sql_text(app_status_text(app.status)),
                                    db::sql_time(app.last_seen_at)};
  if (auto b = db::bind_values(*stmt, params); !b) return std::unexpected(std::move(b.error()));
  if (auto done = stmt->step(); !done) return std::unexpected(StoreError::database(std::move(done.error())));
  return {};
}

StoreResult<std::optional<ContextExclusion>> next_context_exclusion_row(db::Statement& rows) {
  return db::next_row(rows, context_exclusion_from_row);
}

StoreResult<std::vector<ContextExclusion>> collect_exclusions(db::Statement& rows) {
  return db::collect_rows(rows, context_exclusion_from_row);
}

StoreResult<void> set_application_status(db::Database& conn, const support::Uuid& id, AppStatus status) {
  auto r = db::execute(conn, "UPDATE discovered_applications SET status = ?1 WHERE id = ?2",
                       {db::sql_text(app_status_text(status)), db::sql_uuid(id)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<bool> any_application_stored(db::Database& conn) {
  auto stmt = db::prepare(conn, "SELECT EXISTS (SELECT 1 FROM discovered_applications)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto any = db::next_row(*stmt, [](const db::Statement& r) { return db::i64_at(r, 0); });
  if (!any) return std::unexpected(std::move(any.error()));
  return any->value_or(0) != 0;
}

StoreResult<ContextExclusion> add_context_exclusion(db::Database& conn, ExclusionType type, std::string_view value,
                                                    const support::Clock& clock) {
  const auto kind = db::sql_text(exclusion_type_text(type));
  auto r =
      db::execute(conn,
                  "INSERT INTO context_exclusions (id, exclusion_type, value, created_at) VALUES (?1, ?2, ?3, ?4) "
                  "ON CONFLICT(exclusion_type, value) DO NOTHING",
                  {db::sql_uuid(support::Uuid::v4()), kind, db::sql_text(value), db::sql_text(db::now_text(clock))});
  if (!r) return std::unexpected(std::move(r.error()));
  auto stmt = db::prepare(conn,
                          "SELECT id, exclusion_type, value, created_at FROM context_exclusions "
                          "WHERE exclusion_type = ?1 AND value = ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = db::bind_all(*stmt, {kind, db::sql_text(value)}); !b) return std::unexpected(std::move(b.error()));
  auto row = next_context_exclusion_row(*stmt);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::not_found(fmt::format("ContextExclusion {}", value)));
  return std::move(**row);
}

StoreResult<void> delete_context_exclusion(db::Database& conn, const support::Uuid& id) {
  auto r = db::execute(conn, "DELETE FROM context_exclusions WHERE id = ?1", {db::sql_uuid(id)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace store
