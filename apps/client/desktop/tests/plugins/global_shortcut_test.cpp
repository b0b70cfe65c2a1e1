// The global-shortcut plugin through the shell's real entry over the
// scriptable facility, the program's chat shortcut, and the page's side of a
// callback call (the bridge script run under Node).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kestrin/plugins/global_shortcut_plugin.hpp"
#include "kestrin/shell/bridge.hpp"
#include "kestrin/shell/single_instance.hpp"
#include "platform/desktop_shortcuts.hpp"
#include "support/json.hpp"
#include "support/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

using testing::args;
using testing::await;
using testing::call;
using testing::rejected;
using testing::resolved;
using testing::RunningApp;

platform::Accelerator accel(std::string_view text) {
  auto parsed = platform::parse_accelerator(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(platform::Accelerator{});
}

// An application with the plugin over a fake facility, and its two headless windows.
struct Shell {
  Shell() : Shell(std::make_shared<platform::FakeGlobalHotkeys>()) {}
  explicit Shell(std::shared_ptr<platform::FakeGlobalHotkeys> hotkeys)
      : fake(hotkeys),
        shortcuts(std::make_shared<GlobalShortcuts>(std::move(hotkeys))),
        running(build(shortcuts)),
        main(window("main")),
        widget(window("widget")) {}

  static App build(const std::shared_ptr<GlobalShortcuts>& shortcuts) {
    auto app = Builder()
                   .runtime_threads(1)
                   .manage(shortcuts)
                   .plugin(make_global_shortcut_plugin(shortcuts))
                   .build(testing::test_context());
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
    return std::move(*app);
  }
  std::shared_ptr<HeadlessWindow> window(std::string_view label) const {
    return std::dynamic_pointer_cast<HeadlessWindow>(running.handle().get_window(label));
  }
  InvokeResponse invoke(std::string_view command, std::string_view body, std::string window = "main") const {
    return await(call(running.handle(), fmt::format("plugin:global-shortcut|{}", command), args(body), window));
  }
  bool registered(std::string_view text) const {
    return invoke("is_registered", fmt::format(R"({{"shortcut":{}}})", json_string(text))) == resolved("true");
  }

  std::shared_ptr<platform::FakeGlobalHotkeys> fake;
  std::shared_ptr<GlobalShortcuts> shortcuts;
  RunningApp running;
  std::shared_ptr<HeadlessWindow> main;
  std::shared_ptr<HeadlessWindow> widget;
};

Event page_call(std::uint64_t callback, std::string_view shortcut, std::uint32_t id, std::string_view state) {
  return callback_event(callback,
                        fmt::format(R"({{"shortcut":{},"id":{},"state":"{}"}})", json_string(shortcut), id, state));
}

TEST(GlobalShortcutPlugin, EachPressAndReleaseCallsTheHandlerInTheRegisteringPage) {
  Shell shell;
  ASSERT_NE(shell.main, nullptr);
  ASSERT_NE(shell.widget, nullptr);
  EXPECT_EQ(shell.invoke("register", R"({"shortcuts":["CommandOrControl+D"],"handler":7})"), resolved("null"));
  EXPECT_EQ(shell.invoke("register_all", R"({"shortcuts":["Alt+1","Shift+F5"],"handler":3})", "widget"),
            resolved("null"));
  EXPECT_TRUE(shell.registered("ctrl+d"));
  EXPECT_TRUE(shell.registered("Alt+Digit1"));
  EXPECT_FALSE(shell.registered("Alt+2"));
  EXPECT_FALSE(shell.registered("Ctrl+Shift+D"));

  ASSERT_TRUE(shell.fake->press(accel("Ctrl+D")));
  ASSERT_TRUE(shell.fake->release(accel("Ctrl+D")));
  ASSERT_TRUE(shell.fake->press(accel("Shift+F5")));
  const std::uint32_t ctrl_d = (1u << 16) | 0x64;      // Control, XK_d
  const std::uint32_t shift_f5 = (2u << 16) | 0xffc2;  // Shift, XK_F5
  EXPECT_EQ(shell.main->delivered(), (std::vector<Event>{page_call(7, "CommandOrControl+D", ctrl_d, "Pressed"),
                                                         page_call(7, "CommandOrControl+D", ctrl_d, "Released")}));
  EXPECT_EQ(shell.widget->delivered(), (std::vector<Event>{page_call(3, "Shift+F5", shift_f5, "Pressed")}));
  EXPECT_EQ(shell.main->delivered().front().payload,
            R"({"id":7,"message":{"shortcut":"CommandOrControl+D","id":65636,"state":"Pressed"}})");

  EXPECT_EQ(shell.invoke("unregister", R"({"shortcuts":["control+D"]})"), resolved("null"));
  EXPECT_FALSE(shell.registered("Ctrl+D"));
  EXPECT_FALSE(shell.fake->press(accel("Ctrl+D")));
  EXPECT_EQ(shell.main->delivered().size(), 2u);

  EXPECT_EQ(shell.invoke("unregister_all", "{}", "widget"), resolved("null"));
  EXPECT_FALSE(shell.registered("Alt+1"));
  EXPECT_FALSE(shell.registered("Shift+F5"));
  // Free again: the page can take it anew.
  EXPECT_EQ(shell.invoke("register", R"({"shortcuts":["Ctrl+D"],"handler":8})"), resolved("null"));
}

TEST(GlobalShortcutPlugin, AFailedCallRegistersNothing) {
  auto fake = std::make_shared<platform::FakeGlobalHotkeys>();
  fake->refuse(accel("Ctrl+Shift+R"));
  Shell shell(fake);
  ASSERT_EQ(shell.invoke("register", R"({"shortcuts":["Ctrl+D"],"handler":1})"), resolved("null"));

  struct Case {
    std::string_view command;
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {"register", R"({"shortcuts":["Ctrl+Hyper"],"handler":1})", "invalid shortcut 'Ctrl+Hyper': unknown key 'Hyper'"},
      {"register", R"({"shortcuts":["Alt+A","Alt+"],"handler":1})",
       "invalid shortcut 'Alt+': empty part between '+' signs"},
      {"register_all", R"({"shortcuts":["Alt+A","Alt+B","control+d"],"handler":1})", "control+d: already registered"},
      {"register_all", R"({"shortcuts":["Alt+A","alt+a"],"handler":1})", "alt+a: already registered"},
      {"register", R"({"shortcuts":["Alt+A","Ctrl+Shift+R"],"handler":1})",
       "Ctrl+Shift+R: already taken by another program"},
      {"register", R"({"shortcuts":["Alt+A","D+Alt"],"handler":1})",
       "invalid shortcut 'D+Alt': modifier 'Alt' after the key 'D'"},
      {"unregister", R"({"shortcuts":["Ctrl+E"]})", "Ctrl+E: not registered"},
      {"unregister", R"({"shortcuts":["Ctrl+D","Ctrl+"]})", "invalid shortcut 'Ctrl+': empty part between '+' signs"},
      {"is_registered", R"({"shortcut":""})", "invalid shortcut '': empty shortcut"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell.invoke(c.command, c.body), rejected(c.error)) << c.body;

  const auto no_handler = shell.invoke("register", R"({"shortcuts":["Alt+A"]})");
  EXPECT_FALSE(no_handler.ok);
  EXPECT_TRUE(no_handler.json.starts_with(R"("invalid args `handler` for command `register`)")) << no_handler.json;

  // Nothing of the failed calls stayed registered, and what was there before stays.
  for (const auto text : {"Alt+A", "Alt+B", "Ctrl+Shift+R"}) EXPECT_FALSE(shell.registered(text)) << text;
  EXPECT_TRUE(shell.registered("Ctrl+D"));
}

TEST(ChatShortcut, APressShowsTheMainWindowAndAReleaseDoesNothing) {
  Shell shell;
  shell.running.handle().events().listen_page("main", "navigate");
  ASSERT_TRUE(register_chat_shortcut(shell.running.handle(), "CommandOrControl+D"));
  ASSERT_TRUE(shell.main->hide());
  ASSERT_EQ(shell.main->is_focused(), false);

  // The focus request carries the key press's time, so that a window
  // manager preventing focus stealing still raises the window.
  ASSERT_TRUE(shell.fake->press(accel("Ctrl+D"), 987654));
  EXPECT_EQ(shell.main->is_visible(), true);
  EXPECT_EQ(shell.main->is_focused(), true);
  EXPECT_EQ(shell.main->focus_event_time(), 987654u);
  EXPECT_EQ(shell.main->delivered(), (std::vector<Event>{{"navigate", R"("/")"}}));

  // A release would otherwise toggle the window straight back away.
  ASSERT_TRUE(shell.fake->release(accel("Ctrl+D"), 987700));
  EXPECT_EQ(shell.main->focus_event_time(), 987654u);
  EXPECT_EQ(shell.main->is_minimized(), false);
  EXPECT_EQ(shell.main->delivered().size(), 1u);

  // Pressed again while in front: the window goes away.
  ASSERT_TRUE(shell.fake->press(accel("Ctrl+D")));
  EXPECT_EQ(shell.main->is_minimized(), true);
}

TEST(ChatShortcut, ErrorsKeepTheParsersAndTheFacilitysMessagesApart) {
  auto fake = std::make_shared<platform::FakeGlobalHotkeys>();
  fake->refuse(accel("Ctrl+Alt+D"));
  Shell shell(fake);
  const auto& app = shell.running.handle();
  EXPECT_EQ(register_chat_shortcut(app, "Ctrl+Hyper"),
            std::unexpected(PluginError{PluginError::Kind::InvalidShortcut, "Ctrl+Hyper", "unknown key 'Hyper'"}));
  EXPECT_EQ(register_chat_shortcut(app, "Ctrl+Alt+D"),
            std::unexpected(
                PluginError{PluginError::Kind::ShortcutFacility, "Ctrl+Alt+D", "already taken by another program"}));
  ASSERT_TRUE(register_chat_shortcut(app, "Ctrl+D"));
  EXPECT_EQ(register_chat_shortcut(app, "CmdOrCtrl+D"),
            std::unexpected(PluginError{PluginError::Kind::ShortcutFacility, "CmdOrCtrl+D", "already registered"}));
  // The program's shortcut and the pages' are one set.
  EXPECT_EQ(shell.invoke("register", R"({"shortcuts":["Ctrl+D"],"handler":1})"),
            rejected("Ctrl+D: already registered"));
  ASSERT_TRUE(shell.shortcuts->unregister_all());
  EXPECT_FALSE(shell.registered("Ctrl+D"));

  auto bare = Builder().runtime_threads(1).build(testing::test_context());
  ASSERT_TRUE(bare.has_value());
  RunningApp without(std::move(*bare));
  EXPECT_EQ(
      register_chat_shortcut(without.handle(), "Ctrl+D"),
      std::unexpected(PluginError{PluginError::Kind::ShortcutFacility, "Ctrl+D", "global shortcuts are not set up"}));
}

// --- the page's side -----------------------------------------------------------------

TEST(BridgeCallback, ThePageCallsTheCallbackWithTheMessageAndNothingElse) {
  const std::filesystem::path node = KESTRIN_NODE;
  if (node.empty() || !std::filesystem::exists(node)) GTEST_SKIP() << "Node is missing; scripts/setup installs it";
  const support::testing::TempDir temp("kestrin-bridge");
  const std::filesystem::path& dir = temp.path();

  std::ofstream script(dir / "page.js");
  // A stand-in for the web view's window: messages to the program are dropped.
  script << "var window = globalThis;\n"
            "window.webkit = { messageHandlers: { kestrin: { postMessage() {} } } };\n"
         << bridge_script("main", "token") << "\n"
         << "(async () => {\n"
            "const k = window.__KESTRIN_INTERNALS__;\n"
            "const heard = [];\n"
            "const handler = k.transformCallback(m => heard.push(['handler', m]));\n"
            "const once = k.transformCallback(m => heard.push(['once', m]), true);\n"
            // A listener of the event's name, as a page could make one: it hears nothing.
            "const listener = k.transformCallback(m => heard.push(['listener', m]));\n"
            "const listening = k.invoke('plugin:event|listen', {event: "
         << json_string(kCallbackEvent)
         << ", handler: listener});\n"
            "window.__KESTRIN_BRIDGE__.reply(1, true, 42);\n"
            "await listening;\n";
  script << event_script(callback_event(1, R"({"shortcut":"Ctrl+D","id":5,"state":"Pressed"})")) << "\n"
         << event_script(callback_event(2, R"("first")")) << "\n"
         << event_script(callback_event(2, R"("second")")) << "\n"
         << event_script(callback_event(99, R"("nobody")")) << "\n"
         << event_script(callback_event(1, "")) << "\n"
         << "console.log(JSON.stringify(heard));\n"
            "})();\n";
  script.close();

  const std::string command = fmt::format("'{}' '{}'", node.string(), (dir / "page.js").string());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, R"([["handler",{"shortcut":"Ctrl+D","id":5,"state":"Pressed"}],["once","first"],["handler",null]])"
                 "\n");
}

}  // namespace
}  // namespace kestrin

namespace kestrin {
namespace {

// The command line a desktop's keyboard settings run: a path with spaces or
// quotes stays one word for the shell that parses it.
TEST(ChatCommandLine, QuotesThePathForAShell) {
  for (const auto& [path, line] : std::vector<std::pair<std::string, std::string>>{
           {"/usr/bin/kestrin", "/usr/bin/kestrin --chat"},
           {"/opt/my apps/kestrin", "'/opt/my apps/kestrin' --chat"},
           {"/home/o'neil/kestrin", "'/home/o'\\''neil/kestrin' --chat"},
           {"/tmp/$(rm -rf ~)/kestrin", "'/tmp/$(rm -rf ~)/kestrin' --chat"}}) {
    EXPECT_EQ(chat_command_line(path), line) << path;
  }
}

// How this desktop binds the shortcut, as the settings page asks: the
// facility's path, and GNOME's own settings offered only on GNOME where the
// program cannot bind it.
TEST(GlobalShortcutPlugin, SessionTellsThePathAndWhetherTheDesktopCanBeAskedToBindIt) {
  const char* saved = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string restore = saved != nullptr ? saved : "";
  struct Case {
    platform::HotkeyPath path;
    const char* desktop;
    std::string_view answer_path;
    bool can_add;
  };
  for (const auto& c : std::vector<Case>{{platform::HotkeyPath::display_grab, "GNOME", "grab", false},
                                         {platform::HotkeyPath::portal, "KDE", "portal", false},
                                         {platform::HotkeyPath::desktop_settings, "sway", "desktop", false},
                                         {platform::HotkeyPath::desktop_settings, "ubuntu:GNOME", "desktop",
                                          platform::gnome_custom_shortcuts_available()}}) {
    ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    Shell shell(std::make_shared<platform::FakeGlobalHotkeys>(c.path));
    const auto answer = shell.invoke("session", "{}");
    ASSERT_TRUE(answer.ok) << c.desktop;
    auto value = support::json::parse(answer.json);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value->find("path")->if_string(), c.answer_path) << c.desktop;
    EXPECT_EQ(*value->find("desktop")->if_string(), c.desktop);
    EXPECT_TRUE(value->find("command")->if_string()->ends_with(" --chat"));
    EXPECT_EQ(*value->find("canAddToDesktop")->if_bool(), c.can_add) << c.desktop;
  }
  // Elsewhere than GNOME nothing is written to any desktop's settings.
  ::setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  Shell shell(std::make_shared<platform::FakeGlobalHotkeys>(platform::HotkeyPath::desktop_settings));
  EXPECT_EQ(shell.invoke("add_to_desktop", R"({"shortcut":"Ctrl+D"})"),
            rejected("only GNOME's keyboard settings can be changed from here"));
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  EXPECT_FALSE(shell.invoke("add_to_desktop", R"({"shortcut":"D+Ctrl"})").ok);
  if (restore.empty()) ::unsetenv("XDG_CURRENT_DESKTOP");
  else ::setenv("XDG_CURRENT_DESKTOP", restore.c_str(), 1);
}

}  // namespace
}  // namespace kestrin
