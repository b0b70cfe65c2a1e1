// The settings commands and the setup flag through the dispatcher on a real
// database file.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "store_command_fixture.hpp"
#include "support/log.hpp"

namespace kestrin::testing {
namespace {

using Code = CommandErrorCode;

using SettingsCommands = StoreCommandTest;

TEST_F(SettingsCommands, GetSetDeleteByKey) {
  EXPECT_EQ(ok("settings_get", R"({"key":"theme"})"), "null");
  EXPECT_EQ(ok("settings_set", R"({"key":"theme","value":"dark"})"), "null");
  exec("UPDATE local_settings SET updated_at = 'old'");
  EXPECT_EQ(ok("settings_set", R"({"key":"theme","value":"light \"x\""})"), "null");
  EXPECT_EQ(ok("settings_get", R"({"key":"theme"})"), R"("light \"x\"")");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_settings WHERE key = 'theme' AND updated_at != 'old'"), 1);
  EXPECT_EQ(ok("settings_delete", R"({"key":"theme"})"), "null");
  EXPECT_EQ(ok("settings_delete", R"({"key":"theme"})"), "null");
  EXPECT_EQ(ok("settings_get", R"({"key":"theme"})"), "null");
}

TEST_F(SettingsCommands, ListFiltersByAByteExactPrefixInKeyOrder) {
  EXPECT_EQ(ok("settings_list"), "[]");
  for (const char* key : {"ui.zoom", "ui.theme", "UI.font", "x.ui.y", "u"})
    ok("settings_set", fmt::format(R"({{"key":"{}","value":"v-{}"}})", key, key));
  // A time that does not read is no reason to leave a row out.
  exec("UPDATE local_settings SET updated_at = 'garbage' WHERE key = 'u'");
  EXPECT_EQ(ok("settings_list", R"({"prefix":"ui."})"),
            R"([{"key":"ui.theme","value":"v-ui.theme"},{"key":"ui.zoom","value":"v-ui.zoom"}])");
  const std::string all =
      R"([{"key":"UI.font","value":"v-UI.font"},{"key":"u","value":"v-u"},{"key":"ui.theme","value":"v-ui.theme"},)"
      R"({"key":"ui.zoom","value":"v-ui.zoom"},{"key":"x.ui.y","value":"v-x.ui.y"}])";
  EXPECT_EQ(ok("settings_list"), all);
  EXPECT_EQ(ok("settings_list", R"({"prefix":null})"), all);
  EXPECT_EQ(ok("settings_list", R"({"prefix":""})"), all);
  EXPECT_EQ(ok("settings_list", R"({"prefix":"nothing"})"), "[]");
}

TEST_F(SettingsCommands, SetupFlagIsTrueOnlyForTheExactTextAndMarkingAnnouncesIt) {
  std::atomic<int> announced{0};
  app_->handle().events().listen("setup_completed", [&](const Event& e) {
    EXPECT_EQ(e.payload, "null");
    announced++;
  });
  EXPECT_EQ(ok("is_setup_completed"), "false");
  for (const char* value : {"yes", "TRUE", "true "}) {
    ok("settings_set", fmt::format(R"({{"key":"setup_completed","value":"{}"}})", value));
    EXPECT_EQ(ok("is_setup_completed"), "false") << value;
  }
  auto out = std::make_shared<support::log::MemorySink>();
  {
    support::log::ScopedSink scope(support::log::Stream::out, out);
    EXPECT_EQ(ok("mark_setup_completed"), "null");
  }
  EXPECT_EQ(ok("is_setup_completed"), "true");
  EXPECT_EQ(ok("settings_get", R"({"key":"setup_completed"})"), R"("true")");
  EXPECT_EQ(out->lines(), std::vector<std::string>{"[setup] Walkthrough completed, emitted setup_completed event"});
  EXPECT_EQ(announced.load(), 1);
}

TEST_F(SettingsCommands, StoreFailuresCarryEachLeadInAndAnnounceNothing) {
  std::atomic<int> announced{0};
  app_->handle().events().listen("setup_completed", [&](const Event&) { announced++; });
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"settings_get", R"({"key":"k"})"},    {"settings_set", R"({"key":"k","value":"v"})"},
      {"settings_delete", R"({"key":"k"})"}, {"settings_list", "{}"},
      {"mark_setup_completed", "{}"},        {"is_setup_completed", "{}"},
  };
  const char* leads[] = {"Failed to get setting",   "Failed to set setting",          "Failed to delete setting",
                         "Failed to list settings", "Failed to mark setup completed", "Failed to check setup status"};
  std::vector<InvokeResponse> answers;
  {
    auto held = exhaust_pool();
    answers = run_together(calls);
  }
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(answers[i], failed(Code::DatabaseError, fmt::format("{}: {}", leads[i], kPoolTimeout))) << calls[i].first;
  EXPECT_EQ(announced.load(), 0);
  EXPECT_EQ(ok("is_setup_completed"), "false");
}

}  // namespace
}  // namespace kestrin::testing
