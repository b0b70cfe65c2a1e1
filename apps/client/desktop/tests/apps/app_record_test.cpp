// The interface record of an installed application: its JSON text, the
// Base64 icon, and which applications are never captured.

#include <gtest/gtest.h>

#include <string>

#include "kestrin/apps/app_record.hpp"
#include "kestrin/runtime/config.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kestrin {
namespace {

DiscoveredApplication notes_app() {
  DiscoveredApplication app;
  app.id = *support::Uuid::parse("6f1c2f0e-1a2b-4c3d-8e4f-000000000001");
  app.bundle_id = "com.example.Notes";
  app.display_name = "Notes";
  app.app_path = "/Applications/Notes.app";
  app.status = AppStatus::Blacklisted;
  app.last_seen_at = *support::parse_rfc3339("2025-03-01T14:00:00+02:00");
  return app;
}

TEST(AppRecord, WritesTheKeysInOrderAndLeavesOutAMissingIcon) {
  DiscoveredApplication app = notes_app();
  const std::string head =
      R"({"id":"6f1c2f0e-1a2b-4c3d-8e4f-000000000001","bundleId":"com.example.Notes","name":"Notes",)"
      R"("path":"/Applications/Notes.app",)";
  const std::string tail =
      R"("status":"blacklisted","lastSeenAt":"2025-03-01T12:00:00+00:00","permanentlyBlocked":false})";

  EXPECT_EQ(serialize_app_dto(app_to_dto(app)), head + tail);
  app.icon_data = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0x00, 0xff, 0xfb};
  EXPECT_EQ(serialize_app_dto(app_to_dto(app)), head + R"("iconData":"iVBORwD/+w==",)" + tail);
  // An icon of no bytes is still an icon.
  app.icon_data = std::vector<std::uint8_t>{};
  EXPECT_EQ(serialize_app_dto(app_to_dto(app)), head + R"("iconData":"",)" + tail);

  app.status = AppStatus::Whitelisted;
  app.bundle_id = "org.keepassxc.KeePassXC";
  const DiscoveredAppDto dto = app_to_dto(app);
  EXPECT_EQ(dto.status, "whitelisted");
  EXPECT_TRUE(dto.permanently_blocked);
}

TEST(AppRecord, NewRecordIsAWhitelistedApplicationSeenNowWithoutIcon) {
  const auto before = support::now_utc();
  const DiscoveredApplication a = new_app_record("com.example.Notes", "Notes", "/Applications/Notes.app");
  const DiscoveredApplication b = new_app_record("com.example.Notes", "Notes", "/Applications/Notes.app");
  const auto after = support::now_utc();
  EXPECT_EQ(a.id.version(), 4);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.bundle_id, "com.example.Notes");
  EXPECT_EQ(a.display_name, "Notes");
  EXPECT_EQ(a.app_path, "/Applications/Notes.app");
  EXPECT_FALSE(a.icon_data.has_value());
  EXPECT_EQ(a.status, AppStatus::Whitelisted);
  EXPECT_LE(before, a.last_seen_at);
  EXPECT_LE(a.last_seen_at, after);
}

TEST(AppRecord, PermanentlyBlockedByExactIdentifierOrByWord) {
  const std::pair<const char*, bool> cases[] = {
      // The exact names match in any case ...
      {"com.apple.finder", true},
      {"com.apple.Finder", true},
      {"com.apple.calculator", true},
      {"com.apple.Calculator", true},
      {"com.apple.Terminal", true},
      {"com.apple.terminal", true},
      {"cmd.exe", true},
      {"CMD.EXE", true},
      {"taskmgr.exe.old", false},
      {"com.apple.SystemPreferences", true},
      {"com.blackmagic-design.DaVinciResolveLite", true},
      // ... and so do the words, anywhere.
      {"KeePassXC", true},
      {"org.keepassxc.KeePassXC", true},
      {"com.getdashlane.DASHLANE", true},
      {"com.apple.notificationcenterui", true},
      {"com.example.LoginWindowHelper", true},
      {"com.kestrin.desktop", true},
      {"\u212A"
       "eePass",
       true},  // KELVIN SIGN lower-cases to "k"
      {"com.example.Notes", false},
      {"keepas", false},
      {"", false},
  };
  for (const auto& [id, blocked] : cases) EXPECT_EQ(permanently_blocked(id), blocked) << id;
}

TEST(AppRecord, TheProgramsOwnIdentifierIsBlocked) {
  const auto config = app_config(default_build_settings());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->identifier, kDevelopmentHostBundleId);
  EXPECT_TRUE(permanently_blocked(config->identifier));
}

}  // namespace
}  // namespace kestrin
