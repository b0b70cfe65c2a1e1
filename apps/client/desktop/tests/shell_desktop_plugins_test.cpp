// The window and shell plugins through the shell's real entry, and the
// desktop entry that makes the program the handler of its links.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>

#include "kestrin/shell/desktop_plugins.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

using testing::args;
using testing::await;
using testing::call;
using testing::rejected;
using testing::resolved;
using testing::RunningApp;

App build_app(std::vector<std::string>* opened) {
  auto app = Builder()
                 .runtime_threads(1)
                 .plugin(make_window_plugin())
                 .plugin(make_shell_plugin([opened](const std::string& url) -> ShellResult<void> {
                   opened->push_back(url);
                   return {};
                 }))
                 .build(testing::test_context());
  EXPECT_TRUE(app.has_value());
  return std::move(*app);
}

TEST(WindowPlugin, MaximizesAndReportsTheNamedWindow) {
  std::vector<std::string> opened;
  RunningApp running(build_app(&opened));
  const auto& app = running.handle();
  EXPECT_EQ(await(call(app, "plugin:window|is_maximized", args(R"({"label":"main"})"))), resolved("false"));
  EXPECT_EQ(await(call(app, "plugin:window|maximize", args(R"({"label":"main"})"))), resolved("null"));
  EXPECT_EQ(await(call(app, "plugin:window|is_maximized", args(R"({"label":"main"})"))), resolved("true"));
  EXPECT_EQ(await(call(app, "plugin:window|is_maximized", args(R"({"label":"widget"})"), "widget")), resolved("false"));
  EXPECT_EQ(await(call(app, "plugin:window|unmaximize", args(R"({"label":"main"})"))), resolved("null"));
  EXPECT_EQ(await(call(app, "plugin:window|is_maximized", args(R"({"label":"main"})"))), resolved("false"));
  EXPECT_EQ(await(call(app, "plugin:window|start_dragging", args(R"({"label":"main"})"))), resolved("null"));
  EXPECT_EQ(await(call(app, "plugin:window|maximize", args(R"({"label":"nope"})"))),
            rejected("window not found: nope"));
  EXPECT_EQ(await(call(app, "plugin:window|start_dragging", args(R"({"label":"nope"})"))),
            rejected("window not found: nope"));
}

TEST(ShellPlugin, OpensOnlyWebAndSettingsAddresses) {
  std::vector<std::string> opened;
  RunningApp running(build_app(&opened));
  struct Case {
    std::string_view url;
    bool allowed;
  };
  std::vector<std::string> expected;
  for (const auto& c : std::initializer_list<Case>{
           {"https://kestrin.example/help/page", true},
           {"http://example.com/a?b=c", true},
           {"x-apple.systempreferences:com.apple.preference.security", true},
           {"file:///etc/passwd", false},
           {"mailto:someone@example.com", false},
           {"http://", false},
           {"https://", false},
           {"javascript:alert(1)", false},
           {"xdg-open --help", false},
           {"https://example.com/\nfile:///etc/passwd", false},
       }) {
    const std::string body = fmt::format(R"({{"path":{}}})", json_string(c.url));
    const auto answer = await(call(running.handle(), "plugin:shell|open", args(body)));
    if (c.allowed) {
      EXPECT_EQ(answer, resolved("null")) << c.url;
      expected.emplace_back(c.url);
    } else {
      EXPECT_EQ(answer, rejected(fmt::format("address not allowed by the open pattern: {}", c.url))) << c.url;
    }
  }
  EXPECT_EQ(opened, expected);
}

class SchemeHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrin-xdg-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
};

TEST_F(SchemeHandler, WritesTheEntryAndKeepsOtherDefaults) {
  std::filesystem::create_directories(dir_ / "config");
  std::ofstream(dir_ / "config" / "mimeapps.list")
      << "[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/kestrin=old.desktop;\n"
         "[Added Associations]\nimage/png=viewer.desktop;\n";
  ASSERT_TRUE(register_scheme_handler(dir_ / "data", dir_ / "config", "/opt/kestrin/bin/kestrin"));
  const std::string entry = read(dir_ / "data" / "applications" / "kestrin-url-handler.desktop");
  EXPECT_NE(entry.find("Exec=\"/opt/kestrin/bin/kestrin\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/kestrin;\n"), std::string::npos);
  EXPECT_EQ(read(dir_ / "config" / "mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop;\n"
            "x-scheme-handler/kestrin=kestrin-url-handler.desktop;\n"
            "[Added Associations]\nimage/png=viewer.desktop;\n");

  // Again, into a list without that section: added once.
  std::ofstream(dir_ / "config" / "mimeapps.list") << "[Added Associations]\nimage/png=viewer.desktop;\n";
  ASSERT_TRUE(register_scheme_handler(dir_ / "data", dir_ / "config", "/k"));
  ASSERT_TRUE(register_scheme_handler(dir_ / "data", dir_ / "config", "/k"));
  EXPECT_EQ(read(dir_ / "config" / "mimeapps.list"),
            "[Added Associations]\nimage/png=viewer.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/kestrin=kestrin-url-handler.desktop;\n");
}

TEST(ProcessPlugin, ExitEndsTheLoopWithTheCodeAndRestartIsRemembered) {
  for (const bool restart : {false, true}) {
    auto app = Builder().runtime_threads(1).plugin(make_process_plugin()).build(testing::test_context());
    ASSERT_TRUE(app.has_value());
    std::promise<int> exited;
    RunningApp running(std::move(*app), [&](const AppHandle&, const RunEvent& e) {
      if (e.kind == RunEvent::Kind::Exit) exited.set_value(e.exit_code);
    });
    if (restart) {
      EXPECT_FALSE(restart_requested());
      EXPECT_EQ(await(call(running.handle(), "plugin:process|restart", args("{}"))), resolved("null"));
    } else {
      EXPECT_EQ(await(call(running.handle(), "plugin:process|exit", args(R"({"code":7})"))), resolved("null"));
    }
    auto code = exited.get_future();
    ASSERT_EQ(code.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(code.get(), restart ? 0 : 7);
    EXPECT_EQ(restart_requested(), restart);
  }
}

TEST_F(SchemeHandler, AutostartEntryComesAndGoes) {
  auto app = Builder()
                 .runtime_threads(1)
                 .plugin(make_autostart_plugin(dir_ / "config", "/opt/kestrin/kestrin"))
                 .build(testing::test_context());
  ASSERT_TRUE(app.has_value());
  RunningApp running(std::move(*app));
  const auto& h = running.handle();
  const auto entry = dir_ / "config" / "autostart" / "kestrin.desktop";
  EXPECT_EQ(await(call(h, "plugin:autostart|is_enabled", args("{}"))), resolved("false"));
  EXPECT_EQ(await(call(h, "plugin:autostart|enable", args("{}"))), resolved("null"));
  EXPECT_EQ(await(call(h, "plugin:autostart|is_enabled", args("{}"))), resolved("true"));
  EXPECT_NE(read(entry).find("Exec=\"/opt/kestrin/kestrin\"\n"), std::string::npos) << read(entry);
  EXPECT_EQ(await(call(h, "plugin:autostart|disable", args("{}"))), resolved("null"));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(await(call(h, "plugin:autostart|is_enabled", args("{}"))), resolved("false"));
  // Disabling what is not enabled is no error.
  EXPECT_EQ(await(call(h, "plugin:autostart|disable", args("{}"))), resolved("null"));
}

TEST(SchemeHandlerExec, QuotesThePathAsOneArgument) {
  EXPECT_EQ(desktop_exec_line("/usr/bin/kestrin"), R"("/usr/bin/kestrin" %u)");
  EXPECT_EQ(desktop_exec_line("/home/a b/100%/$x\"`\\k"), R"("/home/a b/100%%/\\$x\\"\\`\\\\k" %u)");
}

}  // namespace
}  // namespace kestrin
