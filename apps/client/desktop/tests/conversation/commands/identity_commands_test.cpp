// The identity commands through the dispatcher on a real database file.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store_command_fixture.hpp"

namespace kestrin::testing {
namespace {

using Code = CommandErrorCode;
using support::json::Value;

using IdentityCommands = StoreCommandTest;

constexpr std::string_view kUser = "ABCDEF01-0000-4000-8000-000000000001";
constexpr std::string_view kDefaultSettings =
    R"("settings":{"defaultModelId":null,"allowPublicChats":false,"requireRuleset":false})";
constexpr std::string_view kUserLower = "abcdef01-0000-4000-8000-000000000001";

TEST_F(IdentityCommands, UpsertUserStoresLowerCaseIdsAndReplacesEverythingButCreation) {
  const Value first = ok_value(
      "identity_upsert_user",
      fmt::format(R"({{"id":"{}","email":"a@b.c","displayName":"Ann","avatarUrl":"https://x/a.png"}})", kUser));
  EXPECT_EQ(text_of(first, "id"), kUserLower);
  EXPECT_EQ(text_of(first, "displayName"), "Ann");
  EXPECT_EQ(text_of(first, "status"), "active");
  EXPECT_TRUE(text_of(first, "createdAt").ends_with("+00:00"));
  exec("UPDATE users SET status = 'suspended'");
  const Value second = ok_value("identity_upsert_user",
                                fmt::format(R"({{"id":"{}","email":"new@b.c","displayName":null}})", kUserLower));
  EXPECT_EQ(text_of(second, "email"), "new@b.c");
  EXPECT_TRUE(second.find("displayName")->is_null());
  EXPECT_TRUE(second.find("avatarUrl")->is_null());
  EXPECT_EQ(text_of(second, "status"), "active");
  EXPECT_EQ(text_of(second, "createdAt"), text_of(first, "createdAt"));
  EXPECT_EQ(ok_value("identity_get_user", fmt::format(R"({{"id":"{}"}})", kUser)), second);
  EXPECT_EQ(ok("identity_get_user", fmt::format(R"({{"id":"{}"}})", support::Uuid::v4())), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(IdentityCommands, UpsertWorkspaceResetsSlugAvatarAndSettings) {
  const std::string id = support::Uuid::v4().to_string();
  const std::string owner = support::Uuid::v4().to_string();
  const Value first =
      ok_value("identity_upsert_workspace", fmt::format(R"({{"id":"{}","name":"Team","ownerId":"{}"}})", id, owner));
  EXPECT_NE(last_text_.find(kDefaultSettings), std::string::npos) << last_text_;
  exec(
      "UPDATE workspaces SET slug = 's', avatar_url = 'a', settings = ?1",
      {store::db::sql_text(
          R"({"default_model_id":"00000000-0000-4000-8000-000000000009","allow_public_chats":true,"require_ruleset":true})")});
  EXPECT_EQ(text_of(*ok_value("identity_get_workspace", fmt::format(R"({{"id":"{}"}})", id)).find("settings"),
                    "defaultModelId"),
            "00000000-0000-4000-8000-000000000009");
  const Value second =
      ok_value("identity_upsert_workspace", fmt::format(R"({{"id":"{}","name":"Team 2","ownerId":"{}"}})", id, owner));
  EXPECT_EQ(text_of(second, "name"), "Team 2");
  EXPECT_TRUE(second.find("slug")->is_null());
  EXPECT_TRUE(second.find("avatarUrl")->is_null());
  EXPECT_NE(last_text_.find(kDefaultSettings), std::string::npos) << last_text_;
  EXPECT_EQ(text_of(second, "createdAt"), text_of(first, "createdAt"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE settings = "
                  "'{\"default_model_id\":null,\"allow_public_chats\":false,\"require_ruleset\":false}'"),
            1);
  EXPECT_EQ(ok("identity_get_workspace", fmt::format(R"({{"id":"{}"}})", support::Uuid::v4())), "null");
}

TEST_F(IdentityCommands, ListWorkspacesInByteOrderOfName) {
  EXPECT_EQ(ok("identity_list_workspaces"), "[]");
  const std::string owner = support::Uuid::v4().to_string();
  for (const char* name : {"b", "A", "a"})
    ok("identity_upsert_workspace",
       fmt::format(R"({{"id":"{}","name":"{}","ownerId":"{}"}})", support::Uuid::v4(), name, owner));
  std::vector<std::string> names;
  const Value listed = ok_value("identity_list_workspaces");
  for (const auto& ws : *listed.if_array()) names.push_back(text_of(ws, "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b"}));
}

TEST_F(IdentityCommands, ErrorsWithTheirWordsAndLeadIns) {
  const std::string good = support::Uuid::v4().to_string();
  const std::string len0 = "invalid length: expected length 32 for simple format, found 0";
  EXPECT_EQ(run("identity_upsert_user", R"({"id":"","email":"e"})"),
            failed(Code::InvalidUuid, "Invalid user id: " + len0));
  EXPECT_EQ(run("identity_get_user", R"({"id":""})"), failed(Code::InvalidUuid, "Invalid user id: " + len0));
  EXPECT_EQ(run("identity_get_workspace", R"({"id":""})"), failed(Code::InvalidUuid, "Invalid workspace id: " + len0));
  EXPECT_EQ(run("identity_upsert_workspace", R"({"id":"","name":"n","ownerId":""})"),
            failed(Code::InvalidUuid, "Invalid workspace id: " + len0));
  EXPECT_EQ(run("identity_upsert_workspace", fmt::format(R"({{"id":"{}","name":"n","ownerId":""}})", good)),
            failed(Code::InvalidUuid, "Invalid owner_id: " + len0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);

  const std::vector<std::pair<std::string, std::string>> calls = {
      {"identity_upsert_user", fmt::format(R"({{"id":"{}","email":"e"}})", good)},
      {"identity_get_user", fmt::format(R"({{"id":"{}"}})", good)},
      {"identity_upsert_workspace", fmt::format(R"({{"id":"{0}","name":"n","ownerId":"{0}"}})", good)},
      {"identity_get_workspace", fmt::format(R"({{"id":"{}"}})", good)},
      {"identity_list_workspaces", "{}"},
  };
  const char* leads[] = {"Failed to upsert user", "Failed to get user", "Failed to upsert workspace",
                         "Failed to get workspace", "Failed to list workspaces"};
  std::vector<InvokeResponse> answers;
  {
    auto held = exhaust_pool();
    answers = run_together(calls);
  }
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(answers[i], failed(Code::DatabaseError, fmt::format("{}: {}", leads[i], kPoolTimeout))) << calls[i].first;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
}

}  // namespace
}  // namespace kestrin::testing
