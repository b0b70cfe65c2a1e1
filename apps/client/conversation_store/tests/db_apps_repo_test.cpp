// Discovered applications and context exclusions on a real database file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db_test_support.hpp"
#include "store/db/apps_repo.hpp"
#include "store/db/row.hpp"

namespace {

using namespace store_test;
using store::AppStatus;
using store::DiscoveredApplication;
using store::ExclusionType;
using support::UtcTime;
using support::Uuid;

DiscoveredApplication app(std::string bundle, std::string name) {
  DiscoveredApplication a;
  a.id = Uuid::v4();
  a.bundle_id = std::move(bundle);
  a.display_name = std::move(name);
  a.app_path = "/usr/share/applications/" + a.bundle_id + ".desktop";
  a.last_seen_at = UtcTime::from_unix(1'714'557'600, 250'000'000);
  return a;
}

TEST(AppsEnumsTest, StoredTextsAreMatchedExactly) {
  EXPECT_EQ(store::parse_app_status("blacklisted"), AppStatus::Blacklisted);
  EXPECT_EQ(store::parse_exclusion_type("app_path"), ExclusionType::AppPath);
  EXPECT_EQ(store::parse_app_status("Whitelisted").error().display(),
            "Invalid operation: Invalid app status: Whitelisted");
  EXPECT_EQ(store::parse_exclusion_type("app-path").error().display(),
            "Invalid operation: Invalid block type: app-path");
}

class AppsRepoTest : public StoreDbTest {};

TEST_F(AppsRepoTest, UpsertInsertsThenReplacesAllButTheId) {
  DiscoveredApplication a = app("org.example.editor", "Editor");
  a.icon_data = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0x00, 0xff};
  ASSERT_TRUE(store::upsert_discovered_application(db_, a).has_value());
  auto stored = store::get_application_by_bundle_id(db_, "org.example.editor");
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ(**stored, a);
  EXPECT_EQ(text("SELECT typeof(icon_data) FROM discovered_applications"), "blob");

  a.status = AppStatus::Blacklisted;
  a.icon_data.reset();
  a.display_name = "Editor 2";
  ASSERT_TRUE(store::upsert_discovered_application(db_, a).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM discovered_applications"), 1);
  EXPECT_EQ(scalar("SELECT icon_data IS NULL FROM discovered_applications"), 1);
  EXPECT_EQ(store::get_application_by_bundle_id(db_, "org.example.editor").value(), a);

  // An empty icon stays an empty blob, not NULL.
  a.icon_data = std::vector<std::uint8_t>{};
  ASSERT_TRUE(store::upsert_discovered_application(db_, a).has_value());
  EXPECT_EQ(text("SELECT typeof(icon_data) FROM discovered_applications"), "blob");

  // A fresh id with a known bundle identifier is a second row.
  DiscoveredApplication twin = app("org.example.editor", "Editor copy");
  ASSERT_TRUE(store::upsert_discovered_application(db_, twin).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM discovered_applications"), 2);
}

TEST_F(AppsRepoTest, LookupsAndTheirErrors) {
  EXPECT_EQ(store::get_application_by_bundle_id(db_, "org.example.none").value(), std::nullopt);

  const DiscoveredApplication a = app("org.example.viewer", "Viewer");
  ASSERT_TRUE(store::upsert_discovered_application(db_, a).has_value());
  auto stmt = store::db::prepare(db_, store::kApplicationByIdSql);
  auto by_id = store::query_application_row(*stmt, a.id.to_string());
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(*by_id, a);
  auto again = store::db::prepare(db_, store::kApplicationByIdSql);
  auto none = store::query_application_row(*again, Uuid::v4().to_string());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(store::db::is_query_returned_no_rows(none.error()));

  // A broken row is an error, not an absent application.
  exec("UPDATE discovered_applications SET icon_data = 'text'");
  auto broken = store::get_application_by_bundle_id(db_, "org.example.viewer");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().display(), "Database error: Invalid column type Text at index: 4, name: icon_data");
}

TEST_F(AppsRepoTest, ListIsInNameOrderWhateverTheCase) {
  auto empty = store::list_applications(db_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  for (const char* name : {"beta", "Zed", "alpha", "Alpha"}) {
    ASSERT_TRUE(store::upsert_discovered_application(db_, app(std::string("org.example.") + name, name)).has_value());
  }
  auto list = store::list_applications(db_);
  ASSERT_TRUE(list.has_value()) << list.error().display();
  std::vector<std::string> names;
  for (const auto& a : *list) names.push_back(a.display_name);
  // Case does not split the list ("gedit" beside "Gnome Terminal", not after
  // every capitalised name); names equal but for case keep byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", "Zed"}));

  exec("PRAGMA ignore_check_constraints = ON");
  exec("UPDATE discovered_applications SET status = 'blocked' WHERE display_name = 'beta'");
  auto broken = store::list_applications(db_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().display(), "Invalid operation: Invalid app status: blocked");
}

TEST_F(AppsRepoTest, ExclusionsInTheCommandsOrder) {
  exec(
      "INSERT INTO context_exclusions (id, exclusion_type, value, created_at) VALUES "
      "('00000000-0000-4000-8000-000000000001', 'url', 'https://bank.example', '2024-05-01T10:00:00+00:00'), "
      "('00000000-0000-4000-8000-000000000002', 'app_path', '/opt/vault', '2024-05-01T11:00:00Z'), "
      "('00000000-0000-4000-8000-000000000003', 'url', 'https://mail.example', '2024-05-01T12:00:00+00:00')");
  auto all_stmt = store::db::prepare(db_, store::kListExclusionsSql);
  auto all = store::collect_exclusions(*all_stmt);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].value, "https://mail.example");
  EXPECT_EQ((*all)[1].exclusion_type, ExclusionType::AppPath);
  EXPECT_EQ((*all)[1].value, "/opt/vault");
  EXPECT_EQ((*all)[1].created_at, UtcTime::from_unix(1'714'561'200));
  EXPECT_EQ((*all)[2].value, "https://bank.example");

  auto urls_stmt = store::db::prepare(db_, store::kListExclusionsOfTypeSql);
  ASSERT_TRUE(store::db::bind_all(*urls_stmt, {store::db::sql_text("url")}).has_value());
  auto first = store::next_context_exclusion_row(*urls_stmt);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->value, "https://mail.example");

  exec("UPDATE context_exclusions SET created_at = 'noon' WHERE value = '/opt/vault'");
  auto broken_stmt = store::db::prepare(db_, store::kListExclusionsSql);
  EXPECT_FALSE(store::collect_exclusions(*broken_stmt).has_value());
}

}  // namespace
