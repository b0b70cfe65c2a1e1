// Local copies of workspaces and users, and the key-value settings of the
// application (`local_settings`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/access.hpp"
#include "store/error.hpp"
#include "support/json/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store {

struct WorkspaceSettings {
  std::optional<support::Uuid> default_model_id;
  bool allow_public_chats = false;
  bool require_ruleset = false;
  friend bool operator==(const WorkspaceSettings&, const WorkspaceSettings&) = default;
};

// {"default_model_id":null,"allow_public_chats":false,"require_ruleset":false}
std::string write_workspace_settings_json(const WorkspaceSettings& settings);
// Missing keys take their defaults, other keys are skipped, a key given twice
// fails, "default_model_id" is null or UUID text, the flags true or false.
support::json::Result<WorkspaceSettings> workspace_settings_from_json(std::string_view text);

struct Workspace {
  support::Uuid id;
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> avatar_url;
  WorkspaceSettings settings;
  support::UtcTime created_at;
  support::UtcTime updated_at;
  support::UtcTime synced_at;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

enum class UserStatus { Active, Inactive, Suspended };

std::string_view user_status_text(UserStatus status) noexcept;
// Exact, case-sensitive; anything else: InvalidOperation "Invalid user status: {text}".
StoreResult<UserStatus> user_status_from_str(std::string_view text);

struct User {
  support::Uuid id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  UserStatus status = UserStatus::Active;
  support::UtcTime created_at;
  support::UtcTime updated_at;
  support::UtcTime synced_at;
  friend bool operator==(const User&, const User&) = default;
};

struct LocalSetting {
  std::string key;
  std::string value;
  support::UtcTime updated_at;
  friend bool operator==(const LocalSetting&, const LocalSetting&) = default;
};

// The flag the first-run walkthrough sets when it is done.
inline constexpr std::string_view kSetupCompletedKey = "setup_completed";

// Reads the eight columns of `workspaces` by name. `settings` must hold text
// (NULL fails the row); text that does not read gives the default settings.
StoreResult<Workspace> workspace_from_row(const db::Row& row);
StoreResult<std::optional<Workspace>> next_workspace_row(db::Statement& rows);
// NotFound "Workspace {id}".
StoreResult<Workspace> get_workspace(db::Database& conn, const support::Uuid& id);

StoreResult<User> user_from_row(const db::Row& row);
// NotFound "User {id}".
StoreResult<User> get_user(db::Database& conn, const support::Uuid& id);
// Adds the user, or replaces every column but id and `created_at`: what is not
// given becomes null, and the status returns to active. All three times now.
StoreResult<void> upsert_user(db::Database& conn, const support::Uuid& id, std::string_view email,
                              const std::optional<std::string>& display_name,
                              const std::optional<std::string>& avatar_url,
                              const support::Clock& clock = support::system_clock());
// Adds the workspace, or renames it; an existing workspace loses its slug,
// avatar and settings to the defaults. All three times now.
StoreResult<void> upsert_workspace(db::Database& conn, const support::Uuid& id, std::string_view name,
                                   const support::Clock& clock = support::system_clock());
// Every workspace by name; all or nothing.
StoreResult<std::vector<Workspace>> list_workspaces(db::Database& conn);

// The stored value of `key`, or nullopt.
StoreResult<std::optional<std::string>> get_setting(db::Database& conn, std::string_view key);
// Adds the key, or replaces its value and time.
StoreResult<void> upsert_setting(db::Database& conn, std::string_view key, std::string_view value,
                                 const support::Clock& clock = support::system_clock());
// True exactly when "setup_completed" holds "true".
StoreResult<bool> read_setup_completed(db::Database& conn);
// Succeeds whether or not the key exists.
StoreResult<void> delete_setting(db::Database& conn, std::string_view key);
// Every setting by key; all or nothing.
StoreResult<std::vector<LocalSetting>> list_settings(db::Database& conn);
StoreResult<std::int64_t> count_settings(db::Database& conn);
// Reads (key, value, updated_at) by position; a time that does not read as
// RFC 3339 gives 1970-01-01T00:00:00 UTC.
StoreResult<std::optional<LocalSetting>> next_setting_row(db::Statement& rows);

}  // namespace store
