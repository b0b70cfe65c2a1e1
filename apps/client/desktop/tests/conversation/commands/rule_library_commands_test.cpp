// The rule library commands through the dispatcher on a real database file.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "kestrin/conversation/commands/rule_files.hpp"
#include "store_command_fixture.hpp"

namespace kestrin::testing {
namespace {

using Code = CommandErrorCode;
using support::json::Value;

constexpr std::string_view kWorkspace = "0000000a-0000-4000-8000-000000000001";
constexpr std::string_view kOwner = "0000000b-0000-4000-8000-000000000002";

class RuleLibraryCommands : public StoreCommandTest {
 protected:
  Value create(std::string_view name, std::optional<std::string_view> description = std::nullopt,
               std::string_view workspace = kWorkspace) {
    std::string a = fmt::format(R"({{"workspaceId":"{}","ownerId":"{}","name":"{}")", workspace, kOwner, name);
    if (description) a += fmt::format(R"(,"description":"{}")", *description);
    return ok_value("rule_lib_create", a + "}");
  }
  std::vector<std::string> listed(std::string_view workspace = kWorkspace) {
    std::vector<std::string> names;
    const Value v = ok_value("rule_lib_list", fmt::format(R"({{"workspaceId":"{}"}})", workspace));
    for (const auto& lib : *v.if_array()) names.push_back(text_of(lib, "name"));
    return names;
  }
  std::string by_id(std::string_view id) { return fmt::format(R"({{"id":"{}"}})", id); }
};

TEST_F(RuleLibraryCommands, CreateAnswersTheNewRecordAndGetReadsItBack) {
  const Value lib = create("Tone");
  EXPECT_TRUE(lib.find("description")->is_null());
  EXPECT_EQ(text_of(lib, "version"), "1.0");
  EXPECT_EQ(text_of(lib, "status"), "active");
  EXPECT_EQ(text_of(lib, "workspaceId"), kWorkspace);
  EXPECT_EQ(text_of(lib, "ownerId"), kOwner);
  EXPECT_EQ(text_of(lib, "createdAt"), text_of(lib, "updatedAt"));
  EXPECT_EQ(support::Uuid::parse(text_of(lib, "id"))->version(), 4);
  EXPECT_EQ(ok_value("rule_lib_get", by_id(text_of(lib, "id"))), lib);
  // An empty name is allowed.
  EXPECT_EQ(text_of(create(""), "name"), "");
  // An id in upper case finds the library; the answer is lower case.
  std::string upper = text_of(lib, "id");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(text_of(ok_value("rule_lib_get", by_id(upper)), "id"), text_of(lib, "id"));
  EXPECT_EQ(ok("rule_lib_get", by_id(support::Uuid::v4().to_string())), "null");
}

TEST_F(RuleLibraryCommands, ListShowsActiveLibrariesOfTheWorkspaceMostRecentlyUpdatedFirst) {
  EXPECT_EQ(listed(), std::vector<std::string>{});
  const Value a = create("a");
  create("b");
  create("elsewhere", std::nullopt, "0000000c-0000-4000-8000-000000000003");
  const Value gone = create("gone");
  ok("rule_lib_archive", by_id(text_of(gone, "id")));
  const auto before = listed();
  ASSERT_EQ(before.size(), 2u);
  ok("rule_lib_update", fmt::format(R"({{"id":"{}","name":"a2"}})", text_of(a, "id")));
  EXPECT_EQ(listed().front(), "a2");
}

TEST_F(RuleLibraryCommands, ListWithArchivedShowsDeactivatedLibrariesButNeverDeletedOnes) {
  const auto with_archived = [&] {
    std::vector<std::string> rows;
    const Value v =
        ok_value("rule_lib_list", fmt::format(R"({{"workspaceId":"{}","includeArchived":true}})", kWorkspace));
    for (const auto& lib : *v.if_array()) rows.push_back(text_of(lib, "name") + ":" + text_of(lib, "status"));
    std::sort(rows.begin(), rows.end());  // the order by update time is tested above
    return rows;
  };
  const Value kept = create("kept");
  const Value paused = create("paused");
  const Value gone = create("gone");
  ok("rule_lib_update_status", fmt::format(R"({{"id":"{}","status":"archived"}})", text_of(paused, "id")));
  ok("rule_lib_update_status", fmt::format(R"({{"id":"{}","status":"deleted"}})", text_of(gone, "id")));
  EXPECT_EQ(with_archived(), (std::vector<std::string>{"kept:active", "paused:archived"}));
  EXPECT_EQ(listed(), std::vector<std::string>{"kept"});
  // Activated again, it is listed without the flag too.
  ok("rule_lib_update_status", fmt::format(R"({{"id":"{}","status":"active"}})", text_of(paused, "id")));
  auto active = listed();
  std::sort(active.begin(), active.end());
  EXPECT_EQ(active, (std::vector<std::string>{"kept", "paused"}));
  EXPECT_EQ(text_of(kept, "status"), "active");
}

TEST_F(RuleLibraryCommands, UpdateReplacesNameAndDescriptionAndKeepsTheRest) {
  const Value lib = create("n", "d");
  const std::string id = text_of(lib, "id");
  const Value updated = ok_value("rule_lib_update", fmt::format(R"({{"id":"{}","name":"m"}})", id));
  EXPECT_EQ(text_of(updated, "name"), "m");
  EXPECT_TRUE(updated.find("description")->is_null());
  EXPECT_EQ(text_of(updated, "version"), "1.0");
  EXPECT_EQ(text_of(updated, "createdAt"), text_of(lib, "createdAt"));
  EXPECT_EQ(text_of(ok_value("rule_lib_update", fmt::format(R"({{"id":"{}","name":"m","description":"x"}})", id)),
                    "description"),
            "x");
}

TEST_F(RuleLibraryCommands, StatusChangesAnyWayAndDeletedComesBackWithItsFiles) {
  const std::string id = text_of(create("lib"), "id");
  ok("rule_lib_add_file",
     fmt::format(R"({{"libraryId":"{}","filePath":"/r/a.md","contentType":"text/markdown"}})", id));
  EXPECT_EQ(
      text_of(ok_value("rule_lib_update_status", fmt::format(R"({{"id":"{}","status":"deleted"}})", id)), "status"),
      "deleted");
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_EQ(text_of(ok_value("rule_lib_get", by_id(id)), "status"), "deleted");
  EXPECT_EQ(
      text_of(ok_value("rule_lib_update_status", fmt::format(R"({{"id":"{}","status":"active"}})", id)), "status"),
      "active");
  EXPECT_EQ(listed(), std::vector<std::string>{"lib"});
  EXPECT_EQ(ok_value("rule_lib_get_files", fmt::format(R"({{"libraryId":"{}"}})", id)).if_array()->size(), 1u);
  EXPECT_EQ(text_of(ok_value("rule_lib_archive", by_id(id)), "status"), "archived");
}

TEST_F(RuleLibraryCommands, ErrorsWithTheirCodesAndMessages) {
  const std::string missing = support::Uuid::v4().to_string();
  const std::string id = text_of(create("lib"), "id");
  struct Case {
    std::string command;
    std::string arguments;
    InvokeResponse want;
  };
  const std::string len1 = "invalid length: expected length 32 for simple format, found 1";
  const Case cases[] = {
      {"rule_lib_create", fmt::format(R"({{"workspaceId":"a","ownerId":"b","name":"n"}})"),
       failed(Code::InvalidUuid, "Invalid workspace_id: " + len1)},
      {"rule_lib_create", fmt::format(R"({{"workspaceId":"{}","ownerId":"b","name":"n"}})", kWorkspace),
       failed(Code::InvalidUuid, "Invalid owner_id: " + len1)},
      {"rule_lib_list", R"({"workspaceId":"a"})", failed(Code::InvalidUuid, "Invalid workspace_id: " + len1)},
      {"rule_lib_get", R"({"id":"a"})", failed(Code::InvalidUuid, "Invalid rule library id: " + len1)},
      {"rule_lib_archive", R"({"id":"a"})", failed(Code::InvalidUuid, "Invalid rule library id: " + len1)},
      // A bad id is reported before a bad status.
      {"rule_lib_update_status", R"({"id":"a","status":"nope"})",
       failed(Code::InvalidUuid, "Invalid rule library id: " + len1)},
      {"rule_lib_update_status", fmt::format(R"({{"id":"{}","status":"Active"}})", id),
       failed(Code::InvalidStatus, "Invalid status 'Active'. Valid values are: active, archived, deleted")},
      {"rule_lib_update_status", fmt::format(R"({{"id":"{}","status":"ARCHIVED"}})", id),
       failed(Code::InvalidStatus, "Invalid status 'ARCHIVED'. Valid values are: active, archived, deleted")},
      {"rule_lib_update", fmt::format(R"({{"id":"{}","name":"n"}})", missing),
       failed(Code::DatabaseError, "Failed to update rule library: Not found: RuleLibrary " + missing)},
      {"rule_lib_update_status", fmt::format(R"({{"id":"{}","status":"active"}})", missing),
       failed(Code::DatabaseError, "Failed to update rule library status: Not found: RuleLibrary " + missing)},
      {"rule_lib_archive", by_id(missing),
       failed(Code::DatabaseError, "Failed to archive rule library: Not found: RuleLibrary " + missing)},
      {"rule_lib_add_file", fmt::format(R"({{"libraryId":"{}","filePath":"p","contentType":"t"}})", missing),
       failed(Code::NotFound, "Rule library not found: " + missing)},
      {"rule_lib_add_file", R"({"libraryId":"a","filePath":"p","contentType":"t"})",
       failed(Code::InvalidUuid, "Invalid library_id: " + len1)},
      {"rule_lib_get_files", R"({"libraryId":"a"})", failed(Code::InvalidUuid, "Invalid library_id: " + len1)},
      {"rule_lib_delete_files", R"({"libraryId":"a","filePaths":[]})",
       failed(Code::InvalidUuid, "Invalid library_id: " + len1)},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command, c.arguments), c.want) << c.command << " " << c.arguments;
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_library_files"), 0);
  EXPECT_EQ(text_of(ok_value("rule_lib_get", by_id(id)), "status"), "active");
}

TEST_F(RuleLibraryCommands, FilesAreKeptAsGivenAndDeletedByExactPath) {
  const std::string id = text_of(create("lib"), "id");
  const std::string files = fmt::format(R"({{"libraryId":"{}"}})", id);
  auto add = [&](std::string_view path) {
    return ok_value("rule_lib_add_file",
                    fmt::format(R"({{"libraryId":"{}","filePath":"{}","contentType":"text/plain"}})", id, path));
  };
  const Value first = add("/Rules/a.md");
  EXPECT_EQ(text_of(first, "libraryId"), id);
  EXPECT_EQ(text_of(first, "filePath"), "/Rules/a.md");
  EXPECT_EQ(text_of(first, "contentType"), "text/plain");
  const Value second = add("/Rules/a.md");
  EXPECT_NE(text_of(first, "id"), text_of(second, "id"));
  add("/Rules/b.md");
  EXPECT_EQ(ok_value("rule_lib_get_files", files).if_array()->size(), 3u);
  // Archived libraries take files too; the library row is not touched.
  const Value archived = ok_value("rule_lib_archive", by_id(id));
  add("/Rules/c.md");
  EXPECT_EQ(text_of(ok_value("rule_lib_get", by_id(id)), "updatedAt"), text_of(archived, "updatedAt"));

  const auto del = [&](std::string_view paths) {
    return ok("rule_lib_delete_files", fmt::format(R"({{"libraryId":"{}","filePaths":{}}})", id, paths));
  };
  EXPECT_EQ(del("[]"), "0");
  EXPECT_EQ(del(R"(["/rules/a.md","/Rules/a.md ","nothing"])"), "0");
  // Both rows of the path go, each counted once even when the path is given twice.
  EXPECT_EQ(del(R"(["/Rules/a.md","/Rules/a.md"])"), "2");
  EXPECT_EQ(ok_value("rule_lib_get_files", files).if_array()->size(), 2u);
  EXPECT_EQ(ok("rule_lib_get_files", fmt::format(R"({{"libraryId":"{}"}})", support::Uuid::v4())), "[]");
}

// Rule files are read by the path the user stored; only a regular file within
// the limit is read, and nothing that would block (a pipe) or is not a file.
TEST(RuleFiles, OnlyARegularFileWithinTheLimitIsRead) {
  TempDir folder;
  const std::string dir = folder.path().string();
  const std::string text = dir + "/rules.md";
  std::ofstream(text) << "Be brief.\n";
  const std::string big = dir + "/big.md";
  {
    std::ofstream(big) << "";
    ASSERT_EQ(::truncate(big.c_str(), 65), 0);
  }
  const std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir + "/link.md";
  ASSERT_EQ(::symlink(text.c_str(), link.c_str()), 0);

  struct Case {
    std::string path;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {text, std::string("Be brief.\n")},
      {link, std::string("Be brief.\n")},
      {dir, std::unexpected("Rule file '" + dir + "' is not a regular file")},
      {fifo, std::unexpected("Rule file '" + fifo + "' is not a regular file")},
      {big, std::unexpected("Rule file '" + big + "' is larger than the limit of 64 bytes")},
      {dir + "/missing.md",
       std::unexpected("Rule file '" + dir + "/missing.md' could not be read: No such file or directory")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_rule_file(c.path, 64), c.want) << c.path;
  EXPECT_EQ(read_rule_file(text), std::string("Be brief.\n"));
}

}  // namespace
}  // namespace kestrin::testing
