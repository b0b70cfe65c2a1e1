#pragma once
// Installed applications as the user interface sees them. The store keeps one
// `DiscoveredApplication` row per application with the user's capture
// decision; `app_to_dto` turns a row into the record the privacy settings
// list, adding whether the application is one that may never be captured.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "store/db/apps_repo.hpp"
#include "support/json.hpp"

namespace kestrin {

using store::AppStatus;
using store::DiscoveredApplication;

// The identifier the program itself runs under, in development as when
// installed: the shell has no separate development host, so a development
// run of the program is recognised by the same identifier.
inline constexpr std::string_view kDevelopmentHostBundleId = "com.kestrin.desktop";

struct DiscoveredAppDto {
  std::string id;
  std::string bundle_id;
  std::string name;
  std::string path;
  // Standard Base64 of the icon bytes; the key is left out without an icon.
  std::optional<std::string> icon_data;
  std::string status;
  std::string last_seen_at;
  bool permanently_blocked = false;

  static constexpr std::string_view json_name = "DiscoveredAppDto";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("id", &DiscoveredAppDto::id),
                      field("bundleId", &DiscoveredAppDto::bundle_id),
                      field("name", &DiscoveredAppDto::name),
                      field("path", &DiscoveredAppDto::path),
                      field("iconData", &DiscoveredAppDto::icon_data),
                      field("status", &DiscoveredAppDto::status),
                      field("lastSeenAt", &DiscoveredAppDto::last_seen_at),
                      field("permanentlyBlocked", &DiscoveredAppDto::permanently_blocked)};
  }
  friend bool operator==(const DiscoveredAppDto&, const DiscoveredAppDto&) = default;
};

// A new application: fresh random id, no icon, whitelisted, seen now.
DiscoveredApplication new_app_record(std::string bundle_id, std::string display_name, std::string app_path);

// Applications that are never captured whatever their status: the exact
// identifiers of the fixed list, or any identifier whose lower-case form
// holds one of the fixed words.
bool permanently_blocked(std::string_view bundle_id);

DiscoveredAppDto app_to_dto(const DiscoveredApplication& app);

// One compact JSON object, keys in the record's order.
std::string serialize_app_dto(const DiscoveredAppDto& dto);

}  // namespace kestrin
