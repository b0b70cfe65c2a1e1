// The permission table of plugin commands: who may call what, and the HTTP
// and file-system scopes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kestrin/runtime/acl.hpp"
#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/config.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

using acl::AclError;
using acl::ErrorKind;

const acl::PermissionTable& table() {
  static const auto t = acl::program_permissions("https://api.kestrin.example");
  return t;
}

const char* const kAllowed[] = {
    "plugin:autostart|disable",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    "plugin:deep-link|get_current",
    "plugin:dialog|ask",
    "plugin:dialog|confirm",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:fs|exists",
    "plugin:fs|mkdir",
    "plugin:fs|read",
    "plugin:fs|read_dir",
    "plugin:fs|read_file",
    "plugin:fs|read_text_file",
    "plugin:fs|read_text_file_lines",
    "plugin:fs|read_text_file_lines_next",
    "plugin:fs|write",
    "plugin:global-shortcut|add_to_desktop",
    "plugin:global-shortcut|is_registered",
    "plugin:global-shortcut|register",
    "plugin:global-shortcut|register_all",
    "plugin:global-shortcut|session",
    "plugin:global-shortcut|unregister",
    "plugin:global-shortcut|unregister_all",
    "plugin:http|fetch",
    "plugin:http|fetch_cancel",
    "plugin:http|fetch_cancel_body",
    "plugin:http|fetch_read_body",
    "plugin:http|fetch_send",
    "plugin:oauth|cancel",
    "plugin:oauth|start",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:shell|open",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|is_maximized",
    "plugin:window|maximize",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|scale_factor",
    "plugin:window|set_position",
    "plugin:window|start_dragging",
    "plugin:window|unmaximize",
};

const char* const kRefused[] = {
    "plugin:window|set_size",
    "plugin:window|show",
    "plugin:window|hide",
    "plugin:window|set_focus",
    "plugin:window|close",
    "plugin:window|toggle_maximize",
    "plugin:window|internal_toggle_maximize",
    "plugin:shell|execute",
    "plugin:shell|spawn",
    "plugin:shell|kill",
    "plugin:shell|stdin_write",
    "plugin:deep-link|register",
    "plugin:deep-link|unregister",
    "plugin:deep-link|is_registered",
    "plugin:fs|copy_file",
    "plugin:fs|create",
    "plugin:fs|fstat",
    "plugin:fs|ftruncate",
    "plugin:fs|lstat",
    "plugin:fs|open",
    "plugin:fs|remove",
    "plugin:fs|rename",
    "plugin:fs|seek",
    "plugin:fs|size",
    "plugin:fs|stat",
    "plugin:fs|truncate",
    "plugin:fs|unwatch",
    "plugin:fs|watch",
    "plugin:fs|write_file",
    "plugin:fs|write_text_file",
    "plugin:app|version",
    "plugin:path|resolve_directory",
    "plugin:tray|new",
    "plugin:menu|new",
    "plugin:webview|create_webview",
    "plugin:image|new",
    "plugin:resources|close",
    "plugin:dialog|Open",
    "plugin:dialog|open ",
    "plugin:dialog",
    "plugin:",
    "plugin:single-instance|x",
};

TEST(Acl, BothWindowsMayCallExactlyTheGrantedCommands) {
  EXPECT_EQ(std::size(kAllowed), 53u);
  EXPECT_EQ(table().allowed.size(), std::size(kAllowed));
  for (const char* window : {"main", "widget"}) {
    for (const char* cmd : kAllowed)
      EXPECT_TRUE(acl::check_access(table(), cmd, window, window, CallOrigin::local()).has_value())
          << window << " " << cmd;
    for (const char* cmd : kRefused)
      EXPECT_EQ(acl::check_access(table(), cmd, window, window, CallOrigin::local()),
                std::unexpected(AclError{ErrorKind::CommandNotAllowed, cmd}))
          << window << " " << cmd;
  }
}

TEST(Acl, RemotePagesAndOtherWindowsGetNothing) {
  for (const char* cmd : kAllowed) {
    for (const char* window : {"main", "widget"})
      EXPECT_FALSE(acl::check_access(table(), cmd, window, window, CallOrigin::remote("https://api.kestrin.example/"))
                       .has_value())
          << cmd;
    EXPECT_FALSE(acl::check_access(table(), cmd, "devtools", "devtools", CallOrigin::local()).has_value()) << cmd;
  }
}

TEST(Acl, RefusalTextNamesTheFullCommand) {
  auto refused = acl::check_access(table(), "plugin:window|set_size", "main", "main", CallOrigin::local());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Command plugin:window|set_size not allowed by ACL");
}

TEST(Acl, GrantCarriesTheCommandsScopes) {
  auto fetch = acl::check_access(table(), "plugin:http|fetch_send", "widget", "widget", CallOrigin::local());
  ASSERT_TRUE(fetch.has_value());
  ASSERT_EQ(fetch->command_scopes.size(), 1u);
  EXPECT_EQ(fetch->command_scopes[0], &table().command_scopes.at(3));
  EXPECT_EQ(fetch->plugin_scope, nullptr);
  auto read = acl::check_access(table(), "plugin:fs|read_file", "main", "main", CallOrigin::local());
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->command_scopes.empty());
  EXPECT_EQ(read->plugin_scope, &table().plugin_scopes.at("fs"));
}

TEST(Acl, HttpScopeIsTheServiceApiOverHttpsAndTheLocalDevelopmentAddress) {
  auto grant = acl::check_access(table(), "plugin:http|fetch", "main", "main", CallOrigin::local());
  ASSERT_TRUE(grant.has_value());
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.kestrin.example/v1/models", true},
      {"https://api.kestrin.example/v1/chats/abc/messages?limit=10", true},
      {"https://api.kestrin.example", true},
      {"https://API.Kestrin.Example:443/v1/auth/signin", true},
      {"http://localhost:8080/v1/models", true},
      {"http://localhost:8080", true},
      {"http://api.kestrin.example/v1/models", false},
      {"https://api.kestrin.example:8443/v1/models", false},
      {"https://localhost:8080/v1/models", false},
      {"http://localhost:8081/v1/models", false},
      {"http://localhost/v1/models", false},
      {"https://evil.example/v1/models", false},
      {"https://api.kestrin.example.evil.example/", false},
      {"https://api.kestrin.example@evil.example/", false},
      {"https://api.kestrin.example\\@evil.example/", false},
      {"api.kestrin.example/v1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = acl::check_http_url(*grant, c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!c.allowed) {
      EXPECT_EQ(r.error().display(), fmt::format("url not allowed on the configured scope: {}", c.url));
    }
  }
}

TEST(Acl, FileScopeIsTheDataFolderAtAnyDepthAndTheTopOfHome) {
  auto grant = acl::check_access(table(), "plugin:fs|read_text_file", "widget", "widget", CallOrigin::local());
  ASSERT_TRUE(grant.has_value());
  const acl::PathVariables vars{"/home/u/.local/share/com.kestrin.desktop", "/home/u"};
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"/home/u/notes.txt", true},
      {"/home/u/.bashrc", true},
      {"/home/u", true},
      {"/home/u/", true},
      {"/home/u/./notes.txt", true},
      {"/home/u/.local/share/com.kestrin.desktop", true},
      {"/home/u/.local/share/com.kestrin.desktop/preferences.json", true},
      {"/home/u/.local/share/com.kestrin.desktop/canvas/documents/.hidden/a.json", true},
      {"/home/u/Documents/report.txt", false},
      {"/home/u/.ssh/id_ed25519", false},
      {"/home/u/.local/share/other/file", false},
      {"/home/u/../v/notes.txt", false},
      {"/home/u/.local/share/com.kestrin.desktop/../../../../../etc/passwd", false},
      {"/home/u/.local/share/com.kestrin.desktop/../com.kestrin.desktop.evil/x", false},
      {"/etc/passwd", false},
      {"/", false},
      {"notes.txt", false},
      {"~/notes.txt", false},
  };
  for (const auto& c : cases) {
    auto r = acl::check_fs_path(*grant, vars, c.path);
    EXPECT_EQ(r.has_value(), c.allowed) << c.path;
    if (!c.allowed) {
      EXPECT_EQ(r.error().display(), fmt::format("forbidden path: {}", c.path));
    }
  }
  // An unknown folder grants nothing below it.
  EXPECT_FALSE(acl::check_fs_path(*grant, acl::PathVariables{"", "/home/u"}, "/x/y").has_value());
}

TEST(Acl, PathsAreNormalisedWithoutTheDisk) {
  EXPECT_EQ(acl::normalise_absolute_path("/a/./b/../c//d/"), "/a/c/d");
  EXPECT_EQ(acl::normalise_absolute_path("/../.."), "/");
  EXPECT_EQ(acl::normalise_absolute_path("a/b"), std::nullopt);
}

// A plugin standing in for one that is built elsewhere: it records the
// calls that reach it.
class RecordingPlugin final : public Plugin {
 public:
  explicit RecordingPlugin(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] std::string_view name() const override { return name_; }
  bool invoke(const AppHandle&, std::string_view command, Invocation& inv, const acl::Grant& grant) override {
    if (command != "open") return false;
    calls.push_back(std::string(command) + " from " + inv.caller.window + " with " +
                    std::to_string(grant.entries.size()) + " entry");
    inv.reply.resolve("null");
    return true;
  }
  std::vector<std::string> calls;

 private:
  std::string name_;
};

TEST(AclThroughTheShell, PluginCallsPassTheTableBeforeThePlugin) {
  auto dialog = std::make_shared<RecordingPlugin>("dialog");
  Builder builder;
  builder.plugin(dialog);
  auto app = builder.build(testing::test_context());
  ASSERT_TRUE(app.has_value());
  const auto h = app->handle();
  using testing::args;
  using testing::await;
  using testing::call;

  EXPECT_EQ(await(call(h, "plugin:dialog|open", args("{}"), "widget")), testing::resolved("null"));
  EXPECT_EQ(await(call(h, "plugin:dialog|open", args("{}"), "main", CallOrigin::remote("https://x.example/"))),
            testing::rejected("Command plugin:dialog|open not allowed by ACL"));
  EXPECT_EQ(await(call(h, "plugin:window|set_size", args("{}"))),
            testing::rejected("Command plugin:window|set_size not allowed by ACL"));
  // Allowed, but the plugin has no such command, or no such plugin is there.
  EXPECT_EQ(await(call(h, "plugin:dialog|ask", args("{}"))), testing::rejected("Command plugin:dialog|ask not found"));
  EXPECT_EQ(await(call(h, "plugin:updater|check", args("{}"))),
            testing::rejected("Command plugin:updater|check not found"));
  EXPECT_EQ(dialog->calls, (std::vector<std::string>{"open from widget with 1 entry"}));
}

// The interface's tests refuse plugin commands with a copy of the program's
// table, written here as JSON: the commands each window may call and the
// shell's open pattern. The copy must be the table this build makes.
TEST(Acl, InterfaceTestsRefuseWithTheProgramsTable) {
  const auto quoted = [](std::string_view text) {
    return support::json::to_string(support::json::Value(std::string(text)));
  };
  std::string written = "{\n  \"openPattern\": " + quoted(kShellOpenPattern) + ",\n  \"windows\": {";
  const char* const windows[] = {"main", "widget"};
  for (const char* window : windows) {
    written += std::string(window == windows[0] ? "" : ",") + "\n    " + quoted(window) + ": [";
    bool first = true;
    for (const auto& [cmd, entries] : table().allowed) {
      if (!acl::check_access(table(), cmd, window, window, CallOrigin::local()).has_value()) continue;
      written += std::string(first ? "" : ",") + "\n      " + quoted(cmd);
      first = false;
    }
    written += "\n    ]";
  }
  written += "\n  }\n}\n";

  const std::filesystem::path out = std::filesystem::path(KESTRIN_BINARY_DIR) / "permission-table.json";
  std::ofstream(out, std::ios::binary) << written;
  const std::filesystem::path copy = std::filesystem::path(KESTRIN_UI_SOURCE_DIR) / "src/test/permissionTable.json";
  std::ifstream in(copy, std::ios::binary);
  std::stringstream held;
  held << in.rdbuf();
  EXPECT_EQ(held.str(), written) << "the interface tests' copy of the permission table is stale: copy " << out << " to "
                                 << copy;
}

TEST(Acl, LabelGlobs) {
  EXPECT_TRUE(acl::glob_match("main", "main"));
  EXPECT_FALSE(acl::glob_match("main", "main2"));
  EXPECT_FALSE(acl::glob_match("main", "Main"));
  EXPECT_TRUE(acl::glob_match("wid*", "widget"));
  EXPECT_TRUE(acl::glob_match("*", ""));
  EXPECT_TRUE(acl::glob_match("w?dget", "widget"));
  EXPECT_FALSE(acl::glob_match("w?dget", "wdget"));
}

}  // namespace
}  // namespace kestrin
