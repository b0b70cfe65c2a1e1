// apps_add_exclusion, apps_list_exclusions and apps_remove_exclusion through
// the dispatcher on a real database file.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store_command_fixture.hpp"

namespace kestrin::testing {
namespace {

using Code = CommandErrorCode;
using support::json::Value;

class ExclusionCommands : public StoreCommandTest {
 protected:
  Value add(std::string_view pattern, std::optional<std::string_view> type = std::nullopt) {
    std::string a = fmt::format(R"({{"pattern":"{}")", pattern);
    if (type) a += fmt::format(R"(,"exclusionType":"{}")", *type);
    return ok_value("apps_add_exclusion", a + "}");
  }
  // (type, pattern) of every listed exclusion, in order.
  std::vector<std::string> listed(std::string_view arguments = "{}") {
    std::vector<std::string> out;
    const Value v = ok_value("apps_list_exclusions", arguments);
    for (const auto& e : *v.if_array()) out.push_back(text_of(e, "exclusionType") + " " + text_of(e, "pattern"));
    return out;
  }
};

TEST_F(ExclusionCommands, KindIsTakenFromTheTypeOrFromTheSchemeOfThePattern) {
  struct Case {
    const char* pattern;
    std::optional<std::string_view> type;
    const char* kind;
  };
  const Case cases[] = {
      {"https://bank.example", std::nullopt, "url"},          {"http://a.example", std::nullopt, "url"},
      {"HTTPS://BANK.EXAMPLE", std::nullopt, "app_path"},     {"", std::nullopt, "app_path"},
      {"/Applications/Secret.app", std::nullopt, "app_path"}, {"bank.example", "URL", "url"},
      {"https://x.example", "App_Path", "app_path"},
  };
  for (const auto& c : cases) {
    const Value e = add(c.pattern, c.type);
    EXPECT_EQ(text_of(e, "exclusionType"), c.kind) << c.pattern;
    EXPECT_EQ(text_of(e, "pattern"), c.pattern);
    EXPECT_TRUE(text_of(e, "createdAt").ends_with("+00:00"));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_exclusions"), 7);
}

TEST_F(ExclusionCommands, AddingTheSameKindAndPatternAgainAnswersTheStoredRow) {
  const Value first = add("https://bank.example");
  const Value again = add("https://bank.example", "url");
  EXPECT_EQ(again, first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_exclusions"), 1);
  // The id answered is the one that removes it.
  EXPECT_EQ(ok("apps_remove_exclusion", fmt::format(R"({{"id":"{}"}})", text_of(again, "id"))), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_exclusions"), 0);
  // The same pattern as another kind is another exclusion.
  EXPECT_NE(text_of(add("x", "url"), "id"), text_of(add("x", "app_path"), "id"));
}

TEST_F(ExclusionCommands, ListsNewestFirstAndFiltersByKindInAnyCase) {
  EXPECT_EQ(listed(), std::vector<std::string>{});
  add("/a");
  add("https://b");
  add("/c");
  exec("UPDATE context_exclusions SET created_at = '2024-01-0' || rowid || 'T00:00:00+00:00'");
  EXPECT_EQ(listed(), (std::vector<std::string>{"app_path /c", "url https://b", "app_path /a"}));
  EXPECT_EQ(listed(R"({"exclusionType":"App_PATH"})"), (std::vector<std::string>{"app_path /c", "app_path /a"}));
  EXPECT_EQ(listed(R"({"exclusionType":"url"})"), std::vector<std::string>{"url https://b"});
  EXPECT_EQ(listed(R"({"exclusionType":null})").size(), 3u);
}

TEST_F(ExclusionCommands, Errors) {
  for (const char* type : {"URLS", "path", ""}) {
    const std::string message = fmt::format("Invalid exclusion_type '{}'. Valid values are: url, app_path", type);
    EXPECT_EQ(run("apps_add_exclusion", fmt::format(R"({{"pattern":"p","exclusionType":"{}"}})", type)),
              failed(Code::InvalidExclusionType, message));
    EXPECT_EQ(run("apps_list_exclusions", fmt::format(R"({{"exclusionType":"{}"}})", type)),
              failed(Code::InvalidExclusionType, message));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_exclusions"), 0);
  EXPECT_EQ(
      run("apps_remove_exclusion", R"({"id":"abc"})"),
      failed(Code::InvalidUuid, "Invalid exclusion id: invalid length: expected length 32 for simple format, found 3"));
  EXPECT_EQ(ok("apps_remove_exclusion", fmt::format(R"({{"id":"{}"}})", support::Uuid::v4())), "null");

  const std::vector<std::pair<std::string, std::string>> calls = {
      {"apps_add_exclusion", R"({"pattern":"p"})"},
      {"apps_list_exclusions", "{}"},
      {"apps_remove_exclusion", fmt::format(R"({{"id":"{}"}})", support::Uuid::v4())},
  };
  const char* leads[] = {"Failed to add exclusion", "Failed to list exclusions", "Failed to remove exclusion"};
  std::vector<InvokeResponse> answers;
  {
    auto held = exhaust_pool();
    answers = run_together(calls);
  }
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(answers[i], failed(Code::DatabaseError, fmt::format("{}: {}", leads[i], kPoolTimeout))) << calls[i].first;
}

}  // namespace
}  // namespace kestrin::testing
