#include "store/db/identity_repo.hpp"

#include <fmt/format.h>

#include "enum_texts.hpp"
#include "support/json.hpp"

namespace store {

namespace {

struct WorkspaceSettingsDoc {
  std::optional<std::string> default_model_id;
  bool allow_public_chats = false;
  bool require_ruleset = false;

  static constexpr std::string_view json_name = "WorkspaceSettings";
  static constexpr auto json_fields() {
    using support::json::field;
    namespace f = support::json::flags;
    return std::tuple{field("default_model_id", &WorkspaceSettingsDoc::default_model_id, f::write_always),
                      field("allow_public_chats", &WorkspaceSettingsDoc::allow_public_chats, f::defaulted),
                      field("require_ruleset", &WorkspaceSettingsDoc::require_ruleset, f::defaulted)};
  }
};

constexpr auto kUserStatus = db::enum_texts<UserStatus>("user status", "active", "inactive", "suspended");

}  // namespace

std::string write_workspace_settings_json(const WorkspaceSettings& settings) {
  WorkspaceSettingsDoc doc;
  if (settings.default_model_id) doc.default_model_id = settings.default_model_id->to_string();
  doc.allow_public_chats = settings.allow_public_chats;
  doc.require_ruleset = settings.require_ruleset;
  return support::json::to_text(doc);
}

support::json::Result<WorkspaceSettings> workspace_settings_from_json(std::string_view text) {
  auto doc = support::json::read_from_text<WorkspaceSettingsDoc>(text);
  if (!doc) return std::unexpected(doc.error());
  WorkspaceSettings s;
  if (doc->default_model_id) {
    auto id = support::Uuid::parse(*doc->default_model_id);
    if (!id) return std::unexpected(support::json::JsonReadError("UUID parsing failed: " + id.error().message()));
    s.default_model_id = *id;
  }
  s.allow_public_chats = doc->allow_public_chats;
  s.require_ruleset = doc->require_ruleset;
  return s;
}

std::string_view user_status_text(UserStatus status) noexcept {
  return kUserStatus.text(status);
}

StoreResult<UserStatus> user_status_from_str(std::string_view text) {
  return kUserStatus.parse(text);
}

StoreResult<Workspace> workspace_from_row(const db::Row& row) {
  Workspace w;
  auto id = row.uuid("id");
  if (!id) return std::unexpected(id.error());
  w.id = *id;
  auto name = row.text("name");
  if (!name) return std::unexpected(name.error());
  w.name = std::move(*name);
  auto slug = row.optional_text("slug");
  if (!slug) return std::unexpected(slug.error());
  w.slug = std::move(*slug);
  auto avatar = row.optional_text("avatar_url");
  if (!avatar) return std::unexpected(avatar.error());
  w.avatar_url = std::move(*avatar);
  auto settings_text = row.text("settings");
  if (!settings_text) return std::unexpected(settings_text.error());
  if (auto settings = workspace_settings_from_json(*settings_text)) {
    w.settings = *settings;
  } else {
    db::log_fallback(fmt::format("settings of workspace {}", w.id), settings.error().display());
  }
  auto created = row.time("created_at");
  if (!created) return std::unexpected(created.error());
  w.created_at = *created;
  auto updated = row.time("updated_at");
  if (!updated) return std::unexpected(updated.error());
  w.updated_at = *updated;
  auto synced = row.time("synced_at");
  if (!synced) return std::unexpected(synced.error());
  w.synced_at = *synced;
  return w;
}

StoreResult<std::optional<Workspace>> next_workspace_row(db::Statement& rows) {
  return db::next_row(rows, workspace_from_row);
}

StoreResult<Workspace> get_workspace(db::Database& conn, const support::Uuid& id) {
  auto stmt = db::prepare(conn, "SELECT * FROM workspaces WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(id)}); !b) return std::unexpected(b.error());
  auto row = next_workspace_row(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::not_found(fmt::format("Workspace {}", id)));
  return std::move(**row);
}

StoreResult<User> user_from_row(const db::Row& row) {
  User u;
  auto id = row.uuid("id");
  if (!id) return std::unexpected(id.error());
  u.id = *id;
  auto email = row.optional_text("email");
  if (!email) return std::unexpected(email.error());
  u.email = std::move(*email);
  auto display_name = row.optional_text("display_name");
  if (!display_name) return std::unexpected(display_name.error());
  u.display_name = std::move(*display_name);
  auto avatar = row.optional_text("avatar_url");
  if (!avatar) return std::unexpected(avatar.error());
  u.avatar_url = std::move(*avatar);
  auto status_text = row.text("status");
  if (!status_text) return std::unexpected(status_text.error());
  auto status = user_status_from_str(*status_text);
  if (!status) return std::unexpected(status.error());
  u.status = *status;
  auto created = row.time("created_at");
  if (!created) return std::unexpected(created.error());
  u.created_at = *created;
  auto updated = row.time("updated_at");
  if (!updated) return std::unexpected(updated.error());
  u.updated_at = *updated;
  auto synced = row.time("synced_at");
  if (!synced) return std::unexpected(synced.error());
  u.synced_at = *synced;
  return u;
}

StoreResult<User> get_user(db::Database& conn, const support::Uuid& id) {
  auto stmt = db::prepare(conn, "SELECT * FROM users WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(id)}); !b) return std::unexpected(b.error());
  auto row = db::next_row(*stmt, user_from_row);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::not_found(fmt::format("User {}", id)));
  return std::move(**row);
}

StoreResult<std::optional<std::string>> get_setting(db::Database& conn, std::string_view key) {
  auto stmt = db::prepare(conn, "SELECT value FROM local_settings WHERE key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, {db::sql_text(key)}); !b) return std::unexpected(b.error());
  return db::next_row(*stmt, [](const db::Statement& row) { return db::text_at(row, 0); });
}

StoreResult<void> upsert_setting(db::Database& conn, std::string_view key, std::string_view value,
                                 const support::Clock& clock) {
  auto r = db::execute(conn,
                       "INSERT INTO local_settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT(key) DO UPDATE SET value = ?2, updated_at = ?3",
                       {db::sql_text(key), db::sql_text(value), db::sql_text(db::now_text(clock))});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<bool> read_setup_completed(db::Database& conn) {
  auto value = get_setting(conn, kSetupCompletedKey);
  if (!value) return std::unexpected(value.error());
  return value->has_value() && **value == "true";
}

StoreResult<std::optional<LocalSetting>> next_setting_row(db::Statement& rows) {
  return db::next_row(rows, [](const db::Statement& row) -> StoreResult<LocalSetting> {
    LocalSetting s;
    auto key = db::text_at(row, 0);
    if (!key) return std::unexpected(key.error());
    s.key = std::move(*key);
    auto value = db::text_at(row, 1);
    if (!value) return std::unexpected(value.error());
    s.value = std::move(*value);
    // A time that does not read shows as the epoch rather than hiding the setting.
    if (auto t = db::time_at(row, 2)) s.updated_at = *t;
    else s.updated_at = support::UtcTime{};
    return s;
  });
}

StoreResult<void> upsert_user(db::Database& conn, const support::Uuid& id, std::string_view email,
                              const std::optional<std::string>& display_name,
                              const std::optional<std::string>& avatar_url, const support::Clock& clock) {
  const auto now = db::sql_text(db::now_text(clock));
  auto r = db::execute(
      conn,
      "INSERT INTO users (id, email, display_name, avatar_url, status, created_at, updated_at, synced_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET email = ?2, "
      "display_name = ?3, avatar_url = ?4, status = ?5, updated_at = ?7, synced_at = ?8",
      {db::sql_uuid(id), db::sql_text(email), db::sql_optional_text(display_name), db::sql_optional_text(avatar_url),
       db::sql_text(user_status_text(UserStatus::Active)), now, now, now});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<void> upsert_workspace(db::Database& conn, const support::Uuid& id, std::string_view name,
                                   const support::Clock& clock) {
  const auto now = db::sql_text(db::now_text(clock));
  const std::string settings = write_workspace_settings_json(WorkspaceSettings{});
  auto r =
      db::execute(conn,
                  "INSERT INTO workspaces (id, name, slug, avatar_url, settings, created_at, updated_at, synced_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET name = ?2, slug = ?3, "
                  "avatar_url = ?4, settings = ?5, updated_at = ?7, synced_at = ?8",
                  {db::sql_uuid(id), db::sql_text(name), db::SqlValue(nullptr), db::SqlValue(nullptr),
                   db::sql_text(settings), now, now, now});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<std::vector<Workspace>> list_workspaces(db::Database& conn) {
  auto stmt = db::prepare(conn, "SELECT * FROM workspaces ORDER BY name");
  if (!stmt) return std::unexpected(stmt.error());
  return db::collect_rows(*stmt, workspace_from_row);
}

StoreResult<void> delete_setting(db::Database& conn, std::string_view key) {
  auto r = db::execute(conn, "DELETE FROM local_settings WHERE key = ?1", {db::sql_text(key)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<std::vector<LocalSetting>> list_settings(db::Database& conn) {
  auto stmt = db::prepare(conn, "SELECT key, value, updated_at FROM local_settings ORDER BY key");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<LocalSetting> out;
  for (;;) {
    auto row = next_setting_row(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(std::move(**row));
  }
}

StoreResult<std::int64_t> count_settings(db::Database& conn) {
  auto stmt = db::prepare(conn, "SELECT COUNT(*) FROM local_settings");
  if (!stmt) return std::unexpected(stmt.error());
  auto n = db::next_row(*stmt, [](const db::Statement& r) { return db::i64_at(r, 0); });
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

}  // namespace store
