// Discovered applications with the user's decision on each (may the capture
// read it?), and the URLs and application paths excluded from the context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/access.hpp"
#include "store/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store {

enum class AppStatus { Whitelisted, Blacklisted };
enum class ExclusionType { Url, AppPath };

std::string_view app_status_text(AppStatus status) noexcept;
// Exact, case-sensitive; anything else: InvalidOperation "Invalid app status: {text}".
StoreResult<AppStatus> parse_app_status(std::string_view text);

std::string_view exclusion_type_text(ExclusionType type) noexcept;
// Exact, case-sensitive; anything else: InvalidOperation "Invalid block type: {text}".
StoreResult<ExclusionType> parse_exclusion_type(std::string_view text);

struct DiscoveredApplication {
  support::Uuid id;
  // Not unique in the table.
  std::string bundle_id;
  std::string display_name;
  std::string app_path;
  std::optional<std::vector<std::uint8_t>> icon_data;
  AppStatus status = AppStatus::Whitelisted;
  support::UtcTime last_seen_at;
  friend bool operator==(const DiscoveredApplication&, const DiscoveredApplication&) = default;
};

struct ContextExclusion {
  support::Uuid id;
  ExclusionType exclusion_type = ExclusionType::Url;
  std::string value;
  support::UtcTime created_at;
  friend bool operator==(const ContextExclusion&, const ContextExclusion&) = default;
};

inline constexpr std::string_view kApplicationByBundleIdSql =
    "SELECT * FROM discovered_applications WHERE bundle_id = ?1";
inline constexpr std::string_view kApplicationByIdSql = "SELECT * FROM discovered_applications WHERE id = ?1";
// The exclusion listings, all or those of one type (?1), newest first.
inline constexpr std::string_view kListExclusionsSql =
    "SELECT id, exclusion_type, value, created_at FROM context_exclusions ORDER BY created_at DESC";
inline constexpr std::string_view kListExclusionsOfTypeSql =
    "SELECT id, exclusion_type, value, created_at FROM context_exclusions WHERE exclusion_type = ?1 "
    "ORDER BY created_at DESC";

// Maps a whole row by column name; `icon_data` NULL or a BLOB.
StoreResult<DiscoveredApplication> discovered_application_from_row(const db::Row& row);
StoreResult<std::optional<DiscoveredApplication>> next_application_row(db::Statement& rows);
// Binds `param` as ?1, steps once and maps the first row; no row is the
// no-rows error (db::is_query_returned_no_rows).
StoreResult<DiscoveredApplication> query_application_row(db::Statement& stmt, std::string_view param);

// Ordered by `display_name` in byte order; all or nothing.
StoreResult<std::vector<DiscoveredApplication>> list_applications(db::Database& conn);
// The first row with that bundle identifier, or nullopt.
StoreResult<std::optional<DiscoveredApplication>> get_application_by_bundle_id(db::Database& conn,
                                                                               std::string_view bundle_id);
// Inserts, or on a known id replaces every other column with the record's
// values (an icon of none clears the stored icon).
StoreResult<void> upsert_discovered_application(db::Database& conn, const DiscoveredApplication& app);
// The user's decision alone; succeeds whether or not the id exists.
StoreResult<void> set_application_status(db::Database& conn, const support::Uuid& id, AppStatus status);
// True when any application is stored.
StoreResult<bool> any_application_stored(db::Database& conn);

// Maps (id, exclusion_type, value, created_at) by position.
StoreResult<std::optional<ContextExclusion>> next_context_exclusion_row(db::Statement& rows);
// Every row of an exclusions query; all or nothing.
StoreResult<std::vector<ContextExclusion>> collect_exclusions(db::Statement& rows);
// Adds the exclusion unless the same type and value is stored already, and
// answers the row as stored: for a value excluded before, the earlier row,
// whose id is the one that removes it.
StoreResult<ContextExclusion> add_context_exclusion(db::Database& conn, ExclusionType type, std::string_view value,
                                                    const support::Clock& clock = support::system_clock());
// Succeeds whether or not the id exists.
StoreResult<void> delete_context_exclusion(db::Database& conn, const support::Uuid& id);

}  // namespace store
