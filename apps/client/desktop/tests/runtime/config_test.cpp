// The generated configuration and the context built from it.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "kestrin/runtime/config.hpp"
#include "support/regex.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

namespace json = support::json;

TEST(AppConfig, PluginSettingsAreWhatThePluginsRead) {
  auto config = app_config(testing::test_settings());
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(json::to_string(config->plugins),
            R"({"deep-link":{"desktop":{"schemes":["kestrin"]}},"fs":{"requireLiteralLeadingDot":false},)"
            R"("shell":{"open":"^((https?://.+)|(mailto:.+)|(x-apple\\.systempreferences:.+))$"},)"
            R"("updater":{"endpoints":["https://updates.kestrin.example/latest.json"],"pubkey":"",)"
            R"("windows":{"installMode":"passive"}}})");
  EXPECT_EQ(config->identifier, "com.kestrin.desktop");
  EXPECT_EQ(config->version, (Version{0, 3, 0, "", ""}));
  EXPECT_EQ(config->build.dev_url.host, "localhost");
  EXPECT_EQ(config->build.dev_url.effective_port(), 1420);
  // Two windows, main first, each loading its own page.
  ASSERT_EQ(config->windows.size(), 2u);
  EXPECT_EQ(config->windows[0].label, "main");
  EXPECT_EQ(config->windows[0].url, "index.html");
  EXPECT_EQ(config->windows[1].label, "widget");
  EXPECT_EQ(config->windows[1].url, "widget.html");
}

TEST(AppConfig, WidgetIsABorderlessTransparentStripAboveEverything) {
  auto config = app_config(testing::test_settings());
  ASSERT_TRUE(config.has_value());
  const WindowConfig* w = config->window("widget");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->decorations);
  EXPECT_FALSE(w->shadow);
  EXPECT_TRUE(w->transparent);
  EXPECT_EQ(w->background_color, (Rgba{0, 0, 0, 0}));
  EXPECT_TRUE(w->always_on_top);
  EXPECT_TRUE(w->visible_on_all_workspaces);
  EXPECT_TRUE(w->skip_taskbar);
  EXPECT_FALSE(w->resizable);
  const WindowConfig* m = config->window("main");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->title_bar_style, TitleBarStyle::Overlay);
  EXPECT_TRUE(m->hidden_title);
  EXPECT_EQ(m->min_width, 1200);
  EXPECT_EQ(m->min_height, 500);
}

TEST(AppConfig, MainWindowOpensInTheStoredThemesBackground) {
  const auto painted = [](std::string_view theme) {
    auto config = app_config(testing::test_settings());
    paint_main_window_in_theme(*config, theme);
    std::map<std::string, std::optional<Rgba>> out;
    for (const auto& w : config->windows) out[w.label] = w.background_color;
    return out;
  };
  const Rgba dark{21, 21, 20, 255};
  const Rgba light{249, 249, 248, 255};
  const Rgba clear{0, 0, 0, 0};
  EXPECT_EQ(painted("dark")["main"], dark);
  EXPECT_EQ(painted("light")["main"], light);
  // No stored choice, or the desktop's: the view keeps its own default.
  for (std::string_view theme : {"system", "", "purple"}) EXPECT_EQ(painted(theme)["main"], std::nullopt) << theme;
  // The widget stays transparent whatever the theme.
  EXPECT_EQ(painted("dark")["widget"], clear);
}

TEST(AppConfig, ShellOpenAcceptsWebMailAndSettingsAddressesOnly) {
  auto pattern = support::Regex::compile(kShellOpenPattern);
  ASSERT_TRUE(pattern.has_value()) << pattern.error();
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://kestrin.example/docs/start", true},
      {"http://example.com/", true},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility", true},
      {"file:///etc/passwd", false},
      {"mailto:someone@example.com", true},
      {"mailto:support@kestrin.example?subject=Help", true},
      {"mailto:", false},
      {"mailto:a@example.com\nfile:///etc/passwd", false},
      {"http://", false},
      {"https://", false},
      {"tel:123", false},
      {"x-apple-systempreferences:pane", false},  // the dot is literal
      {"javascript:alert(1)//https://x", false},
      {"https://example.com/\nfile:///etc/passwd", false},
      {"https://example.com/\n", false},
      {" https://example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern->matches_whole(c.address), c.allowed) << c.address;
}

TEST(AppContextTest, ServiceApiOriginBoundsTheHttpScope) {
  static const AssetTable empty{};
  auto ctx = app_context(empty, BuildSettings{"https://API.example.com:8443/v1/", "https://u/latest.json", "k"});
  ASSERT_TRUE(ctx.has_value());
  const auto& scope = ctx->permissions.command_scopes.at(1);
  ASSERT_EQ(scope.allow.size(), 2u);
  EXPECT_EQ(json::to_string(scope.allow[0]), R"({"url":"https://api.example.com:8443/**"})");
  EXPECT_EQ(json::to_string(scope.allow[1]), R"({"url":"http://localhost:8080/**"})");
  EXPECT_EQ(ctx->assets, &empty);

  // A build pointed at the local stand-in reaches it over plain HTTP.
  for (const auto& [standin, allowed] : {std::pair{"http://localhost:8080", "http://localhost:8080/**"},
                                         std::pair{"http://127.0.0.1:9000/", "http://127.0.0.1:9000/**"}}) {
    auto local = app_context(empty, BuildSettings{standin, "", ""});
    ASSERT_TRUE(local.has_value()) << standin;
    EXPECT_EQ(json::to_string(local->permissions.command_scopes.at(1).allow[0]),
              fmt::format(R"({{"url":"{}"}})", allowed));
  }
  for (const char* bad : {"http://api.example.com", "http://localhost.example.com:8080", "http://[::2]:8080",
                          "ftp://localhost:8080", "api.example.com", ""}) {
    auto failed = app_context(empty, BuildSettings{bad, "", ""});
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_EQ(failed.error().display(), fmt::format("the service API endpoint {} is not an HTTPS URL", bad));
  }
}

}  // namespace
}  // namespace kestrin
