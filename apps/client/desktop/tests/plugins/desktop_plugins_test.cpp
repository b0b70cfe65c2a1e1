// The window and shell plugins through the shell's real entry, and the
// desktop entry that makes the program the handler of its links.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "kestrin/plugins/desktop_plugins.hpp"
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

// A window on a screen of scale 2 whose frame adds a 30-point title bar
// above the page: geometry in memory, everything else from the headless
// window.
class FramedWindow final : public Window {
 public:
  FramedWindow(const WindowConfig& config, WindowEventHandler notify) : inner_(config, std::move(notify)) {}
  [[nodiscard]] const std::string& label() const override { return inner_.label(); }
  [[nodiscard]] const WindowConfig& config() const override { return inner_.config(); }
  ShellResult<void> show() override { return inner_.show(); }
  ShellResult<void> hide() override { return inner_.hide(); }
  ShellResult<void> minimize() override { return inner_.minimize(); }
  ShellResult<void> unminimize() override { return inner_.unminimize(); }
  ShellResult<void> maximize() override { return inner_.maximize(); }
  ShellResult<void> unmaximize() override { return inner_.unmaximize(); }
  ShellResult<void> set_focus(std::uint32_t t = 0) override { return inner_.set_focus(t); }
  ShellResult<void> set_position(LogicalPosition p) override { return inner_.set_position(p); }
  ShellResult<void> set_size(LogicalSize s) override { return inner_.set_size(s); }
  ShellResult<void> set_ignore_cursor_events(bool i) override { return inner_.set_ignore_cursor_events(i); }
  ShellResult<void> destroy() override { return inner_.destroy(); }
  ShellResult<bool> is_visible() const override { return inner_.is_visible(); }
  ShellResult<bool> is_minimized() const override { return inner_.is_minimized(); }
  ShellResult<bool> is_maximized() const override { return inner_.is_maximized(); }
  ShellResult<bool> is_focused() const override { return inner_.is_focused(); }
  ShellResult<LogicalPosition> outer_position() const override { return inner_.outer_position(); }
  ShellResult<LogicalPosition> inner_position() const override {
    auto p = inner_.outer_position();
    if (!p) return p;
    return LogicalPosition{p->x, p->y + 30};
  }
  ShellResult<LogicalSize> inner_size() const override { return inner_.inner_size(); }
  ShellResult<LogicalSize> outer_size() const override {
    auto s = inner_.inner_size();
    if (!s) return s;
    return LogicalSize{s->width, s->height + 30};
  }
  ShellResult<double> scale_factor() const override {
    if (auto alive = inner_.is_visible(); !alive) return std::unexpected(alive.error());
    return 2.0;
  }
  void on_window_event(WindowEventHandler h) override { inner_.on_window_event(std::move(h)); }
  void deliver(const Event& e) override { inner_.deliver(e); }

 private:
  HeadlessWindow inner_;
};

TEST(WindowPlugin, GeometryIsInPhysicalPixelsAndPositionsTakeEitherUnit) {
  auto built =
      Builder()
          .runtime_threads(1)
          .plugin(make_window_plugin())
          .window_factory([](const WindowConfig& c, WindowEventHandler n) -> ShellResult<std::shared_ptr<Window>> {
            return std::make_shared<FramedWindow>(c, std::move(n));
          })
          .build(testing::test_context());
  ASSERT_TRUE(built.has_value());
  RunningApp running(std::move(*built));
  const auto& app = running.handle();
  const auto ask = [&](std::string_view command, std::string_view body = R"({"label":"widget"})") {
    return await(call(app, fmt::format("plugin:window|{}", command), args(body)));
  };
  // The widget starts at (20, 760), 280 by 40 points.
  EXPECT_EQ(ask("scale_factor"), resolved("2.0"));
  EXPECT_EQ(ask("outer_position"), resolved(R"({"x":40,"y":1520})"));
  EXPECT_EQ(ask("inner_position"), resolved(R"({"x":40,"y":1580})"));
  EXPECT_EQ(ask("inner_size"), resolved(R"({"width":560,"height":80})"));
  EXPECT_EQ(ask("outer_size"), resolved(R"({"width":560,"height":140})"));

  struct Move {
    std::string_view value;
    InvokeResponse answer;
    std::string_view outer_after;
  };
  for (const auto& m : std::initializer_list<Move>{
           {R"({"type":"Logical","x":100,"y":50.5})", resolved("null"), R"({"x":200,"y":101})"},
           {R"({"type":"Physical","x":300,"y":-41})", resolved("null"), R"({"x":300,"y":-41})"},
           {R"({"type":"Physical","x":1e300,"y":0})", resolved("null"), R"({"x":2147483647,"y":0})"},
       }) {
    EXPECT_EQ(ask("set_position", fmt::format(R"({{"label":"widget","value":{}}})", m.value)), m.answer) << m.value;
    EXPECT_EQ(ask("outer_position"), resolved(std::string(m.outer_after))) << m.value;
  }
  const auto bad = ask("set_position", R"({"label":"widget","value":{"type":"Points","x":1,"y":2}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.json.starts_with("\"invalid args `value` for command `set_position`: unknown variant `Points`"))
      << bad.json;
  for (auto command : {"outer_position", "inner_position", "outer_size", "inner_size", "scale_factor"})
    EXPECT_EQ(ask(command, R"({"label":"nope"})"), rejected("window not found: nope")) << command;
  EXPECT_EQ(ask("set_position", R"({"label":"nope","value":{"type":"Logical","x":1,"y":2}})"),
            rejected("window not found: nope"));

  // A destroyed window answers its own error.
  ASSERT_TRUE(app.get_window("widget")->destroy().has_value());
  EXPECT_EQ(ask("outer_size"), rejected("window widget was destroyed"));
}

TEST(ShellPlugin, OpensOnlyWebMailAndSettingsAddresses) {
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
           {"mailto:someone@example.com", true},
           {"mailto:", false},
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
  void SetUp() override { dir_ = temp_.path(); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  support::testing::TempDir temp_{"kestrin-xdg"};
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
                 .plugin(make_autostart_plugin(std::make_shared<Autostart>(dir_ / "config", "/opt/kestrin/kestrin")))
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

// The real launcher runs xdg-open through the platform's child runner: found
// on PATH, given the address as one argument, and started with no signal
// blocked whatever the calling thread blocks.
TEST_F(SchemeHandler, XdgOpenRunsTheHandlerCleanAndReportsAMissingOne) {
  const auto dir = dir_;
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  const auto report = dir / "report";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\ngrep '^SigBlk' /proc/self/status > \"$REPORT.tmp\"\necho \"$1\" >> \"$REPORT.tmp\"\n"
              "mv \"$REPORT.tmp\" \"$REPORT\"\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("REPORT", report.c_str(), 1);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  auto launched = xdg_open_launcher()("https://example.com/a b?c=$HOME");
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  std::string text;
  for (int i = 0; i < 1000 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(report);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, "SigBlk:\t0000000000000000\nhttps://example.com/a b?c=$HOME\n");

  ::setenv("PATH", (dir / "empty").c_str(), 1);
  auto missing = xdg_open_launcher()("https://example.com");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "cannot run xdg-open: no such program");
}

}  // namespace
}  // namespace kestrin
