// The chat shortcut and its commands on a scripted shortcut facility: what is
// registered after each command, what is stored, what pressing it does.

#include "kestrin/hotkey/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kestrin/plugins/global_shortcut_plugin.hpp"
#include "platform/global_hotkeys.hpp"
#include "support/log.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

platform::Accelerator accel(std::string_view text) {
  return *platform::parse_accelerator(text);
}

class HotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("hotkey-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    prefs_ = std::make_shared<PreferencesStore>(root_ / "preferences.json");
    out_ = std::make_shared<support::log::MemorySink>();
    err_ = std::make_shared<support::log::MemorySink>();
    scoped_out_.emplace(support::log::Stream::out, out_);
    scoped_err_.emplace(support::log::Stream::err, err_);
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(root_);
  }

  void start_app(bool with_preferences = true) {
    auto registry = std::make_shared<CommandRegistry>();
    register_hotkey_commands(*registry);
    Builder builder;
    builder.manage(std::make_shared<GlobalShortcuts>(fake_)).runtime_threads(2).invoke_handler(Dispatcher(registry));
    if (with_preferences) builder.manage(prefs_);
    auto built = builder.build(testing::test_context());
    ASSERT_TRUE(built.has_value());
    app_.emplace(std::move(*built));
    app_->handle().events().listen("navigate", [this](const Event& e) {
      std::lock_guard lock(mutex_);
      navigations_.push_back(e.payload);
    });
  }

  InvokeResponse call(std::string_view command, std::string_view args = "{}") {
    return testing::await(testing::call(app_->handle(), std::string(command), testing::args(args)));
  }

  std::string lines(const std::shared_ptr<support::log::MemorySink>& sink) const {
    std::string all;
    for (const auto& l : sink->lines()) all += l + "\n";
    return all;
  }

  fs::path root_;
  std::shared_ptr<platform::FakeGlobalHotkeys> fake_ = std::make_shared<platform::FakeGlobalHotkeys>();
  std::shared_ptr<PreferencesStore> prefs_;
  // The loop runs: the windows exist, so pressing the shortcut can show one.
  std::optional<testing::RunningApp> app_;
  std::mutex mutex_;
  std::vector<std::string> navigations_;
  std::shared_ptr<support::log::MemorySink> out_, err_;
  std::optional<support::log::ScopedSink> scoped_out_, scoped_err_;
};

TEST_F(HotkeyTest, AFreshInstallationRegistersTheDefaultWhichShowsTheChat) {
  start_app();
  EXPECT_EQ(call("hotkey_get_current"), testing::resolved(R"("Super+Shift+K")"));
  register_chat_hotkey(app_->handle(), read_chat_hotkey(*prefs_).value_or(std::string(kDefaultChatHotkey)));
  EXPECT_EQ(lines(out_), "[hotkey] Registered global shortcut: Super+Shift+K\n");
  // Ctrl+D stays with the programs that need it.
  EXPECT_FALSE(fake_->is_registered(accel("Ctrl+D")));
  auto main = app_->handle().get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->hide().has_value());
  ASSERT_TRUE(fake_->press(accel("Shift+Super+K")));
  EXPECT_TRUE(*main->is_visible());
  EXPECT_TRUE(fake_->release(accel("Shift+Super+K")));
  EXPECT_EQ(navigations_, std::vector<std::string>{R"("/")"});
}

TEST_F(HotkeyTest, ChangeReplacesTheShortcutAndStoresIt) {
  start_app();
  register_chat_hotkey(app_->handle(), "CommandOrControl+D");
  EXPECT_EQ(call("hotkey_change", R"({"shortcut":"CommandOrControl+Shift+K"})"), testing::resolved("null"));
  EXPECT_FALSE(fake_->is_registered(accel("Ctrl+D")));
  EXPECT_TRUE(fake_->is_registered(accel("Ctrl+Shift+K")));
  EXPECT_EQ(call("hotkey_get_current"), testing::resolved(R"("CommandOrControl+Shift+K")"));
  EXPECT_NE(lines(out_).find("[hotkey] Changed global shortcut to: CommandOrControl+Shift+K\n"), std::string::npos);
  ASSERT_TRUE(app_->handle().get_window("main")->hide().has_value());
  EXPECT_FALSE(fake_->press(accel("Ctrl+D")));
  EXPECT_TRUE(fake_->press(accel("Ctrl+Shift+K")));
  EXPECT_EQ(navigations_.size(), 1u);

  EXPECT_EQ(call("hotkey_reset"), testing::resolved(R"("Super+Shift+K")"));
  EXPECT_TRUE(fake_->is_registered(accel("Super+Shift+K")));
  EXPECT_FALSE(fake_->is_registered(accel("Ctrl+Shift+K")));
  EXPECT_EQ(call("hotkey_get_current"), testing::resolved(R"("Super+Shift+K")"));
}

TEST_F(HotkeyTest, RefusedChangesKeepThePreviousShortcut) {
  start_app();
  ASSERT_TRUE(prefs_->set("chatHotkey", support::json::Value("Alt+J")).has_value());
  register_chat_hotkey(app_->handle(), "Alt+J");
  struct Case {
    std::string text, answer;
  };
  const std::vector<Case> invalid = {
      {"D+CommandOrControl", "Invalid shortcut 'D+CommandOrControl': modifier 'CommandOrControl' after the key 'D'"},
      {"", "Invalid shortcut '': empty shortcut"},
  };
  for (const auto& c : invalid) {
    const std::string args =
        support::json::to_text(support::json::Value(support::json::Object{{"shortcut", support::json::Value(c.text)}}));
    EXPECT_EQ(call("hotkey_change", args), testing::rejected(c.answer));
    EXPECT_TRUE(fake_->is_registered(accel("Alt+J"))) << c.text;
  }
  fake_->refuse(accel("Ctrl+K"));
  EXPECT_EQ(
      call("hotkey_change", R"({"shortcut":"Ctrl+K"})"),
      testing::rejected("Could not register 'Ctrl+K': already taken by another program. Previous shortcut restored."));
  EXPECT_TRUE(fake_->is_registered(accel("Alt+J")));
  EXPECT_EQ(call("hotkey_get_current"), testing::resolved(R"("Alt+J")"));

  EXPECT_EQ(call("hotkey_unregister"), testing::resolved("null"));
  EXPECT_FALSE(fake_->press(accel("Alt+J")));
  EXPECT_EQ(call("hotkey_get_current"), testing::resolved(R"("Alt+J")"));
}

TEST_F(HotkeyTest, AShortcutTheUserStoredIsKeptAlsoWhereItIsTheFormerDefault) {
  ASSERT_TRUE(prefs_->set("chatHotkey", support::json::Value("CommandOrControl+D")).has_value());
  start_app();
  EXPECT_EQ(call("hotkey_get_current"), testing::resolved(R"("CommandOrControl+D")"));
  register_chat_hotkey(app_->handle(), read_chat_hotkey(*prefs_).value_or(std::string(kDefaultChatHotkey)));
  EXPECT_TRUE(fake_->is_registered(accel("Ctrl+D")));
  EXPECT_FALSE(fake_->is_registered(accel("Super+Shift+K")));
}

TEST_F(HotkeyTest, OnlyATextCountsAsAShortcut) {
  ASSERT_TRUE(prefs_->set("chatHotkey", support::json::Value(std::uint64_t{5})).has_value());
  start_app();
  EXPECT_FALSE(read_chat_hotkey(*prefs_).has_value());
  EXPECT_EQ(call("hotkey_get_current"), testing::resolved(R"("Super+Shift+K")"));
  register_chat_hotkey(app_->handle(), "Ctrl+Hyper");
  EXPECT_EQ(lines(err_), "[hotkey] Invalid shortcut 'Ctrl+Hyper': unknown key 'Hyper'\n");
  fake_->refuse(accel("Ctrl+D"));
  register_chat_hotkey(app_->handle(), "CommandOrControl+D");
  EXPECT_NE(lines(err_).find("[hotkey] Failed to register 'CommandOrControl+D': already taken by another program\n"),
            std::string::npos);
}

TEST_F(HotkeyTest, WithoutPreferencesTheNewShortcutIsRegisteredButNotStored) {
  start_app(false);
  EXPECT_EQ(call("hotkey_get_current"), testing::rejected("Preferences not available"));
  EXPECT_EQ(call("hotkey_change", R"({"shortcut":"Ctrl+L"})"), testing::rejected("Preferences not available"));
  EXPECT_TRUE(fake_->is_registered(accel("Ctrl+L")));
}

}  // namespace
}  // namespace kestrin
