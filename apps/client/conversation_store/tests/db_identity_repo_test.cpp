// Workspaces, users and local settings on a real database file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db_test_support.hpp"
#include "store/db/identity_repo.hpp"

namespace {

using namespace store_test;
using store::UserStatus;
using store::WorkspaceSettings;
using support::Uuid;

const Uuid kModel = Uuid::parse("6f1c2d1e-8a4b-4c3d-9e2f-0a1b2c3d4e5f").value();

TEST(WorkspaceSettingsTest, WrittenForm) {
  EXPECT_EQ(store::write_workspace_settings_json(WorkspaceSettings{}),
            R"({"default_model_id":null,"allow_public_chats":false,"require_ruleset":false})");
  EXPECT_EQ(store::write_workspace_settings_json(WorkspaceSettings{kModel, true, false}),
            R"({"default_model_id":"6f1c2d1e-8a4b-4c3d-9e2f-0a1b2c3d4e5f","allow_public_chats":true,)"
            R"("require_ruleset":false})");
}

TEST(WorkspaceSettingsTest, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<WorkspaceSettings> expected;
  };
  const Case cases[] = {
      {"{}", WorkspaceSettings{}},
      {R"({"allow_public_chats":true})", WorkspaceSettings{std::nullopt, true, false}},
      {R"({"default_model_id":null,"x":{"y":[1]},"require_ruleset":true})",
       WorkspaceSettings{std::nullopt, false, true}},
      {R"({"default_model_id":"6F1C2D1E8A4B4C3D9E2F0A1B2C3D4E5F"})", WorkspaceSettings{kModel, false, false}},
      {R"({"allow_public_chats":null})", std::nullopt},
      {R"({"allow_public_chats":1})", std::nullopt},
      {R"({"default_model_id":"abc"})", std::nullopt},
      {R"({"require_ruleset":true,"require_ruleset":false})", std::nullopt},
      {"plain words", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = store::workspace_settings_from_json(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(r.has_value()) << c.text;
    }
  }
}

class IdentityRepoTest : public StoreDbTest {
 protected:
  Uuid add_workspace(std::string_view name, std::optional<std::string_view> settings) {
    const Uuid id = Uuid::v4();
    auto r = store::db::execute(db_,
                                "INSERT INTO workspaces (id, name, settings, created_at, updated_at) "
                                "VALUES (?1, ?2, ?3, '2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00Z')",
                                {store::db::sql_uuid(id), store::db::sql_text(name),
                                 settings ? store::db::sql_text(*settings) : store::db::SqlValue(nullptr)});
    if (!r) throw std::runtime_error(r.error().display());
    return id;
  }
  support::ManualClock clock_{support::UtcTime::from_unix(1'714'557'600)};
};

TEST_F(IdentityRepoTest, Workspace) {
  const Uuid id = add_workspace("Home", R"({"allow_public_chats":true})");
  auto w = store::get_workspace(db_, id);
  ASSERT_TRUE(w.has_value()) << w.error().display();
  EXPECT_EQ(w->name, "Home");
  EXPECT_FALSE(w->slug.has_value());
  EXPECT_FALSE(w->avatar_url.has_value());
  EXPECT_EQ(w->settings, (WorkspaceSettings{std::nullopt, true, false}));
  EXPECT_EQ(w->created_at, support::UtcTime::from_unix(1'714'557'600));
  EXPECT_EQ(w->updated_at, w->created_at);

  const Uuid missing = Uuid::v4();
  auto none = store::get_workspace(db_, missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), fmt::format("Not found: Workspace {}", missing));
}

TEST_F(IdentityRepoTest, WorkspaceSettingsColumn) {
  CapturedStderr err;
  const Uuid words = add_workspace("Words", "plain words");
  auto w = store::get_workspace(db_, words);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->settings, WorkspaceSettings{});
  ASSERT_EQ(err.lines().size(), 1u);
  EXPECT_TRUE(err.lines()[0].starts_with(fmt::format("[store] settings of workspace {}", words))) << err.lines()[0];

  const Uuid null_settings = add_workspace("Null", std::nullopt);
  auto n = store::get_workspace(db_, null_settings);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().display(), "Database error: Invalid column type Null at index: 4, name: settings");
}

TEST_F(IdentityRepoTest, WorkspaceListingIsAllOrNothing) {
  add_workspace("b", "{}");
  add_workspace("a", "{}");
  auto stmt = store::db::prepare(db_, "SELECT * FROM workspaces ORDER BY name");
  std::vector<std::string> names;
  for (;;) {
    auto next = store::next_workspace_row(*stmt);
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    names.push_back((*next)->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  exec("UPDATE workspaces SET settings = NULL WHERE name = 'b'");
  auto again = store::db::prepare(db_, "SELECT * FROM workspaces ORDER BY name");
  auto all = store::db::collect_rows(*again, store::workspace_from_row);
  EXPECT_FALSE(all.has_value());
}

TEST_F(IdentityRepoTest, Users) {
  const Uuid id = Uuid::v4();
  exec(
      fmt::format("INSERT INTO users (id, email, status, created_at, updated_at) "
                  "VALUES ('{}', 'a@example.com', 'suspended', '2024-05-01T10:00:00Z', '2024-05-01 12:00:00+02:00')",
                  id));
  auto u = store::get_user(db_, id);
  ASSERT_TRUE(u.has_value()) << u.error().display();
  EXPECT_EQ(u->email, "a@example.com");
  EXPECT_FALSE(u->display_name.has_value());
  EXPECT_EQ(u->status, UserStatus::Suspended);
  EXPECT_EQ(u->updated_at, u->created_at);

  exec("PRAGMA ignore_check_constraints = ON");
  exec(fmt::format("UPDATE users SET status = 'Active' WHERE id = '{}'", id));
  auto bad = store::get_user(db_, id);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Invalid operation: Invalid user status: Active");

  const Uuid missing = Uuid::v4();
  EXPECT_EQ(store::get_user(db_, missing).error().display(), fmt::format("Not found: User {}", missing));
  EXPECT_EQ(store::user_status_from_str("inactive"), UserStatus::Inactive);
}

TEST_F(IdentityRepoTest, SettingsUpsert) {
  EXPECT_EQ(store::get_setting(db_, "theme").value(), std::nullopt);
  ASSERT_TRUE(store::upsert_setting(db_, "theme", "dark", clock_).has_value());
  clock_.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(store::upsert_setting(db_, "theme", "light", clock_).has_value());
  EXPECT_EQ(store::get_setting(db_, "theme").value(), "light");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_settings"), 1);
  EXPECT_EQ(text("SELECT updated_at FROM local_settings"), "2024-05-01T10:00:01.500+00:00");
}

TEST_F(IdentityRepoTest, SetupFlag) {
  EXPECT_EQ(store::read_setup_completed(db_), false);  // no row
  for (const auto& [value, expected] : {std::pair{"true", true}, std::pair{"TRUE", false}, std::pair{"1", false},
                                        std::pair{"true ", false}, std::pair{"false", false}}) {
    ASSERT_TRUE(store::upsert_setting(db_, store::kSetupCompletedKey, value, clock_).has_value());
    EXPECT_EQ(store::read_setup_completed(db_), expected) << value;
  }
}

TEST_F(IdentityRepoTest, SettingsListing) {
  ASSERT_TRUE(store::upsert_setting(db_, "a", "1", clock_).has_value());
  ASSERT_TRUE(store::upsert_setting(db_, "b", "2", clock_).has_value());
  exec("UPDATE local_settings SET updated_at = 'sometime' WHERE key = 'b'");
  auto stmt = store::db::prepare(db_, "SELECT key, value, updated_at FROM local_settings ORDER BY key");
  std::vector<store::LocalSetting> got;
  for (;;) {
    auto next = store::next_setting_row(*stmt);
    ASSERT_TRUE(next.has_value()) << next.error().display();
    if (!*next) break;
    got.push_back(**next);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (store::LocalSetting{"a", "1", clock_.now()}));
  EXPECT_EQ(got[1], (store::LocalSetting{"b", "2", support::UtcTime{}}));
}

}  // namespace
