// apps_upsert and apps_list through the dispatcher on a real database file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "kestrin/apps/commands.hpp"
#include "store/db/apps_repo.hpp"
#include "store_command_fixture.hpp"
#include "support/crypto.hpp"

namespace kestrin::testing {
namespace {

using Code = CommandErrorCode;
using support::json::Value;

class AppCommands : public StoreCommandTest {
 protected:
  static std::string upsert_args(std::string_view bundle, std::string_view name, std::string_view path,
                                 std::optional<std::string_view> icon = std::nullopt) {
    support::json::Object a{{"bundleId", Value(std::string(bundle))},
                            {"name", Value(std::string(name))},
                            {"path", Value(std::string(path))}};
    if (icon) a.emplace("iconPath", Value(std::string(*icon)));
    return support::json::to_string(Value(std::move(a)));
  }
  Value upsert(std::string_view bundle, std::string_view name = "App", std::string_view path = "/Applications/App.app",
               std::optional<std::string_view> icon = std::nullopt) {
    return ok_value("apps_upsert", upsert_args(bundle, name, path, icon));
  }
  std::string write_file(std::string_view name, std::string_view bytes) {
    const auto p = folder_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // A file of `size` bytes that takes no room on the disk.
  std::string sparse_file(std::string_view name, std::uint64_t size) {
    const auto p = (folder_.path() / name).string();
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return p;
  }
  std::int64_t rows() { return count("SELECT COUNT(*) FROM discovered_applications"); }
  // What the store itself answers for a query that the commands run.
  std::string store_error(auto&& op) {
    auto conn = pool_->get_connection();
    if (!conn) return "no connection";
    auto r = op(conn->db());
    return r ? std::string("no error") : r.error().display();
  }
};

bool flag_of(const Value& app) {
  const auto* f = app.find("permanentlyBlocked");
  return f != nullptr && f->if_bool() != nullptr && *f->if_bool();
}

TEST_F(AppCommands, AKnownBundleKeepsItsIdAndStatusWhileTheRestIsReplaced) {
  const Value first = upsert("com.example.Notes", "Notes", "/Applications/Notes.app");
  const std::string id = text_of(first, "id");
  EXPECT_EQ(support::Uuid::parse(id)->version(), 4);
  EXPECT_EQ(text_of(first, "status"), "whitelisted");
  EXPECT_TRUE(text_of(first, "lastSeenAt").ends_with("+00:00"));
  EXPECT_FALSE(flag_of(first));

  // The answer's text: every key, in order, and no icon key without an icon.
  EXPECT_EQ(last_text_, fmt::format(R"({{"id":"{}","bundleId":"com.example.Notes","name":"Notes",)"
                                    R"("path":"/Applications/Notes.app","status":"whitelisted","lastSeenAt":"{}",)"
                                    R"("permanentlyBlocked":false}})",
                                    id, text_of(first, "lastSeenAt")));

  exec("UPDATE discovered_applications SET status = 'blacklisted'");
  const Value again = upsert("com.example.Notes", "Notes 2", "/Users/me/Applications/Notes.app");
  EXPECT_EQ(text_of(again, "id"), id);
  EXPECT_EQ(text_of(again, "status"), "blacklisted");
  EXPECT_EQ(text_of(again, "name"), "Notes 2");
  EXPECT_EQ(text_of(again, "path"), "/Users/me/Applications/Notes.app");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM discovered_applications WHERE id = ?1 AND display_name = 'Notes 2' AND "
                  "app_path = '/Users/me/Applications/Notes.app' AND status = 'blacklisted'",
                  {store::db::sql_text(id)}),
            1);
  // Another bundle is another application.
  EXPECT_NE(text_of(upsert("com.example.Mail"), "id"), id);
  EXPECT_EQ(rows(), 2);
}

TEST_F(AppCommands, IconIsStoredAsReadAndEveryCallWithoutOneClearsIt) {
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff\xfb", 11);
  const std::string icon = write_file("icon.png", bytes);
  const std::string b64 = support::base64_encode(bytes);

  const Value with = upsert("com.example.Notes", "Notes", "/A.app", icon);
  EXPECT_EQ(text_of(with, "iconData"), b64);
  EXPECT_EQ(count("SELECT COUNT(*) FROM discovered_applications WHERE hex(icon_data) = '89504E470D0A1A0A00FFFB'"), 1);
  EXPECT_EQ(text_of((*ok_value("apps_list").if_array())[0], "iconData"), b64);

  // No icon, a missing file, an empty path and a path cut short by a NUL
  // all leave the application without one.
  const std::optional<std::string> none[] = {std::nullopt, (folder_.path() / "missing.png").string(), "",
                                             icon + std::string(1, '\0') + "x"};
  for (const auto& path : none) {
    upsert("com.example.Notes", "Notes", "/A.app", icon);
    const Value without = upsert("com.example.Notes", "Notes", "/A.app", path);
    EXPECT_EQ(without.find("iconData"), nullptr) << path.value_or("(none)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM discovered_applications WHERE icon_data IS NULL"), 1);
    EXPECT_EQ((*ok_value("apps_list").if_array())[0].find("iconData"), nullptr);
  }
  // A null icon path is no icon path.
  EXPECT_EQ(support::json::parse(ok("apps_upsert", R"({"bundleId":"b","name":"n","path":"p","iconPath":null})"))
                ->find("iconData"),
            nullptr);
}

TEST_F(AppCommands, IconFilesThatAreNoRegularFileOrTooLargeAreRefusedBeforeAnyStoreWork) {
  const std::string fifo = (folder_.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = folder_.path().string();
  const std::string big = sparse_file("big.png", kMaxIconBytes + 1);
  const std::pair<std::string, std::string> cases[] = {
      {folder, fmt::format("Icon file '{}' is not a regular file", folder)},
      {fifo, fmt::format("Icon file '{}' is not a regular file", fifo)},
      {"/dev/null", "Icon file '/dev/null' is not a regular file"},
      {big, fmt::format("Icon file '{}' is larger than the limit of 8388608 bytes", big)},
  };
  for (const auto& [path, message] : cases)
    EXPECT_EQ(run("apps_upsert", upsert_args("com.example.Notes", "Notes", "/A.app", path)),
              failed(Code::InvalidPayload, message))
        << path;
  EXPECT_EQ(rows(), 0);

  // The limit itself is allowed.
  const Value at_limit = upsert("com.example.Notes", "Notes", "/A.app", sparse_file("max.png", kMaxIconBytes));
  EXPECT_EQ(text_of(at_limit, "iconData").size(), (kMaxIconBytes + 2) / 3 * 4);
  EXPECT_EQ(count("SELECT length(icon_data) FROM discovered_applications"), static_cast<std::int64_t>(kMaxIconBytes));
}

TEST_F(AppCommands, ListsEveryApplicationByDisplayNameWhateverTheCase) {
  EXPECT_EQ(ok("apps_list"), "[]");
  for (const char* name : {"beta", "\xc3\x89mile", "Zeta", "alpha", "Alpha"}) upsert(std::string("id.") + name, name);
  exec("UPDATE discovered_applications SET status = 'blacklisted' WHERE display_name = 'Zeta'");
  std::vector<std::string> listed;
  const Value list = ok_value("apps_list");
  for (const auto& app : *list.if_array()) listed.push_back(text_of(app, "name") + " " + text_of(app, "status"));
  EXPECT_EQ(listed, (std::vector<std::string>{"Alpha whitelisted", "alpha whitelisted", "beta whitelisted",
                                              "Zeta blacklisted", "\xc3\x89mile whitelisted"}));
}

TEST_F(AppCommands, PermanentlyBlockedIsWorkedOutOnEveryAnswerAndLeavesTheStatusAlone) {
  const std::pair<const char*, bool> cases[] = {
      {"com.apple.finder", true},
      // The router never captures a listed id in any spelling, so Settings
      // shows it as permanently blocked in any spelling too.
      {"com.apple.Finder", true},
      {"KeePassXC", true},
      {"org.example.Editor", false},
  };
  for (const auto& [bundle, blocked] : cases) {
    const Value app = upsert(bundle, bundle);
    EXPECT_EQ(flag_of(app), blocked) << bundle;
    EXPECT_EQ(text_of(app, "status"), "whitelisted") << bundle;
  }
  exec("UPDATE discovered_applications SET status = 'blacklisted'");
  const Value list = ok_value("apps_list");
  ASSERT_EQ(list.if_array()->size(), std::size(cases));
  for (const auto& app : *list.if_array()) {
    const std::string bundle = text_of(app, "bundleId");
    const auto* known =
        std::find_if(std::begin(cases), std::end(cases), [&](const auto& c) { return bundle == c.first; });
    ASSERT_NE(known, std::end(cases)) << bundle;
    EXPECT_EQ(flag_of(app), known->second) << bundle;
    EXPECT_EQ(text_of(app, "status"), "blacklisted");
  }
}

TEST_F(AppCommands, StoreFailuresCarryTheirLeadIns) {
  // Nothing is written when the write is refused, and the lookup came first.
  upsert("com.example.Notes");
  exec(
      "CREATE TRIGGER refuse_apps BEFORE INSERT ON discovered_applications BEGIN SELECT RAISE(ABORT, 'no new apps'); "
      "END");
  EXPECT_EQ(run("apps_upsert", upsert_args("com.example.Mail", "Mail", "/M.app")),
            failed(Code::DatabaseError, "Failed to upsert application: Database error: no new apps"));
  EXPECT_EQ(rows(), 1);
  exec("DROP TRIGGER refuse_apps");

  // A stored row the store cannot read fails the lookup and the listing.
  exec(
      "INSERT INTO discovered_applications (id, bundle_id, display_name, app_path, status, last_seen_at) "
      "VALUES ('not-a-uuid', 'com.example.Broken', 'Broken', '/B.app', 'whitelisted', '2025-01-01T00:00:00Z')");
  const std::string lookup = store_error(
      [](store::db::Database& db) { return store::get_application_by_bundle_id(db, "com.example.Broken"); });
  const std::string listing = store_error([](store::db::Database& db) { return store::list_applications(db); });
  ASSERT_NE(lookup, "no error");
  ASSERT_NE(listing, "no error");
  EXPECT_EQ(run("apps_upsert", upsert_args("com.example.Broken", "Broken", "/B.app")),
            failed(Code::DatabaseError, "Failed to check existing app: " + lookup));
  EXPECT_EQ(run("apps_list"), failed(Code::DatabaseError, "Failed to list applications: " + listing));
  EXPECT_EQ(rows(), 2);
  exec("DELETE FROM discovered_applications WHERE id = 'not-a-uuid'");

  const std::vector<std::pair<std::string, std::string>> calls = {
      {"apps_upsert", upsert_args("com.example.Notes", "Notes", "/N.app")},
      {"apps_list", "{}"},
  };
  std::vector<InvokeResponse> answers;
  {
    auto held = exhaust_pool();
    answers = run_together(calls);
  }
  EXPECT_EQ(answers[0], failed(Code::DatabaseError, fmt::format("Failed to check existing app: {}", kPoolTimeout)));
  EXPECT_EQ(answers[1], failed(Code::DatabaseError, fmt::format("Failed to list applications: {}", kPoolTimeout)));
}

}  // namespace
}  // namespace kestrin::testing
