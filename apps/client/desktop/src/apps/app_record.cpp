#include "kestrin/apps/app_record.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <utility>

#include "platform/app_identity.hpp"
#include "support/crypto.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kestrin {

namespace {

// Compared whole and case-sensitively: "com.apple.finder" is listed, its
// spelling with a capital F is not.
constexpr std::array<std::string_view, 24> kBlockedIdentifiers = {
    "com.tessel.vistrel",
    kDevelopmentHostBundleId,
    "dev.ondrel.app",
    "com.ondrel.desktop",
    "com.blackmagic-design.DaVinciResolve",
    "com.blackmagic-design.DaVinciResolveLite",
    "com.kestrin.app",
    "kestrin",
    "kestrin.exe",
    "ondrel.exe",
    "com.1password.1password",
    "com.agilebits.onepassword7",
    "com.bitwarden.desktop",
    "com.lastpass.LastPass",
    "com.apple.keychainaccess",
    "com.apple.finder",
    "com.apple.systempreferences",
    "com.apple.SystemPreferences",
    "com.apple.Terminal",
    "com.apple.calculator",
    "explorer.exe",
    "taskmgr.exe",
    "cmd.exe",
    "powershell.exe",
};

// Looked for anywhere in the lower-cased identifier.
constexpr std::array<std::string_view, 16> kBlockedWords = {
    "vistrel",      "ondrel",         "davinciresolve", "kestrin",     "1password",   "bitwarden",
    "keepass",      "lastpass",       "dashlane",       "keychainaccess", "systempreferences", "securityagent",
    "loginwindow",  "screensaver",    "controlcenter",  "notificationcenter",
};

// Full Unicode lower-casing, independent of the user's locale.
std::string lower_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

DiscoveredApplication new_app_record(std::string bundle_id, std::string display_name, std::string app_path) {
  DiscoveredApplication app;
  app.id = support::Uuid::v4();
  app.bundle_id = std::move(bundle_id);
  app.display_name = std::move(display_name);
  app.app_path = std::move(app_path);
  app.icon_data.reset();
  app.status = AppStatus::Whitelisted;
  app.last_seen_at = support::now_utc();
  return app;
}

bool permanently_blocked(std::string_view bundle_id) {
  for (const auto id : kBlockedIdentifiers)
    if (bundle_id == id) return true;
  // The Linux counterparts (terminals, keyrings, password managers …), by
  // the ids discovery and the window identity give them.
  if (platform::app_ids::is_linux_always_blocked(bundle_id)) return true;
  const std::string lower = lower_case(bundle_id);
  for (const auto word : kBlockedWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

DiscoveredAppDto app_to_dto(const DiscoveredApplication& app) {
  DiscoveredAppDto dto;
  dto.id = app.id.to_string();
  dto.bundle_id = app.bundle_id;
  dto.name = app.display_name;
  dto.path = app.app_path;
  if (app.icon_data) dto.icon_data = support::base64_encode(support::ByteView(*app.icon_data));
  dto.status = std::string(store::app_status_text(app.status));
  dto.last_seen_at = support::format_rfc3339(app.last_seen_at);
  dto.permanently_blocked = permanently_blocked(app.bundle_id);
  return dto;
}

std::string serialize_app_dto(const DiscoveredAppDto& dto) { return support::json::to_text(dto); }

}  // namespace kestrin
