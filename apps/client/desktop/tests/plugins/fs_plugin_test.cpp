// The file-system plugin through the shell's real entry, with the program's
// own permission table: reads and folders inside the application data
// folder and the top of the home folder, refusals everywhere else, also
// through symbolic links.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "kestrin/plugins/fs_plugin.hpp"
#include "support/crypto.hpp"
#include "support/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using testing::args;
using testing::await;
using testing::call;
using testing::rejected;
using testing::resolved;
using testing::RunningApp;

// Sets an environment variable for the fixture's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A home folder and an application data folder in a private temporary
// folder, with a file and a folder outside both.
class FsPlugin : public ::testing::Test {
 protected:
  FsPlugin()
      : root_(temp_.path()),
        home_env_("HOME", (root_ / "home").string()),
        data_env_("XDG_DATA_HOME", (root_ / "data").string()) {}

  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    fs::create_directories(home());
    fs::create_directories(appdata());
    write_file(root_ / "outside" / "secret.txt", "secret");
    auto app = Builder().runtime_threads(2).plugin(make_fs_plugin()).build(testing::test_context());
    ASSERT_TRUE(app.has_value()) << app.error();
    running_.emplace(std::move(*app));
  }
  void TearDown() override { running_.reset(); }

  fs::path home() const { return root_ / "home"; }
  fs::path appdata() const { return root_ / "data" / "com.kestrin.desktop"; }

  InvokeResponse fs_call(std::string_view command, std::string_view path, std::string_view extra = "") {
    const std::string body = fmt::format(R"({{"path":{}{}}})", json_string(path), extra);
    return await(call(running_->handle(), fmt::format("plugin:fs|{}", command), args(body)));
  }
  InvokeResponse rid_call(std::string_view command, std::string_view body) {
    return await(call(running_->handle(), fmt::format("plugin:fs|{}", command), args(body)));
  }

  support::testing::TempDir temp_{"kestrin-fs"};
  fs::path root_;
  ScopedEnv home_env_;
  ScopedEnv data_env_;
  std::optional<RunningApp> running_;
};

TEST_F(FsPlugin, ReadsAndCreatesInsideTheApplicationDataFolder) {
  const std::string deep = (appdata() / "a" / "b").string();
  EXPECT_EQ(fs_call("exists", deep), resolved("false"));
  // Without `recursive` the missing parent is an error, with it the whole chain is made.
  EXPECT_FALSE(fs_call("mkdir", deep).ok);
  EXPECT_FALSE(fs::exists(deep));
  EXPECT_EQ(fs_call("mkdir", deep, R"(,"options":{"recursive":true})"), resolved("null"));
  EXPECT_EQ(fs_call("exists", deep), resolved("true"));
  EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(appdata() / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  // An existing folder is an error only without `recursive`.
  EXPECT_FALSE(fs_call("mkdir", deep).ok);
  EXPECT_EQ(fs_call("mkdir", deep, R"(,"options":{"recursive":true})"), resolved("null"));

  const std::string bytes("b\0\xff\x01z", 5);
  write_file(fs::path(deep) / "bin", bytes);
  write_file(fs::path(deep) / "notes.txt", "first\r\nsecond\n\nlast");
  fs::create_directory(fs::path(deep) / "sub");
  fs::create_symlink("notes.txt", fs::path(deep) / "link");

  EXPECT_EQ(fs_call("read_file", (fs::path(deep) / "bin").string()),
            resolved(json_string(support::base64_encode(std::string_view(bytes)))));
  EXPECT_EQ(fs_call("read_text_file", (fs::path(deep) / "notes.txt").string()),
            resolved(json_string("first\r\nsecond\n\nlast")));
  EXPECT_EQ(fs_call("read_text_file", (fs::path(deep) / "bin").string()).ok, false);
  EXPECT_EQ(fs_call("read_file", (fs::path(deep) / "missing").string()).ok, false);
  EXPECT_EQ(fs_call("read_dir", deep),
            resolved(R"([{"name":"bin","isDirectory":false,"isFile":true,"isSymlink":false},)"
                     R"({"name":"link","isDirectory":false,"isFile":false,"isSymlink":true},)"
                     R"({"name":"notes.txt","isDirectory":false,"isFile":true,"isSymlink":false},)"
                     R"({"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false}])"));
  // A link that stays inside the scope is followed.
  EXPECT_EQ(fs_call("read_text_file", (fs::path(deep) / "link").string()),
            resolved(json_string("first\r\nsecond\n\nlast")));
}

TEST_F(FsPlugin, ReadsATextFileLineByLine) {
  write_file(appdata() / "log.txt", "first\r\nsecond\n\nlast");
  write_file(appdata() / "empty.txt", "");
  const auto opened = fs_call("read_text_file_lines", (appdata() / "log.txt").string());
  ASSERT_TRUE(opened.ok) << opened.json;
  const std::string next = fmt::format(R"({{"rid":{}}})", opened.json);
  for (const char* expected :
       {R"(["first",false])", R"(["second",false])", R"(["",false])", R"(["last",false])", "[null,true]"})
    EXPECT_EQ(rid_call("read_text_file_lines_next", next), resolved(expected));
  // The reader is gone once it has reported the end.
  EXPECT_EQ(rid_call("read_text_file_lines_next", next),
            rejected(fmt::format("resource id {} not found", opened.json)));

  const auto empty = fs_call("read_text_file_lines", (appdata() / "empty.txt").string());
  ASSERT_TRUE(empty.ok);
  EXPECT_NE(empty.json, opened.json);
  EXPECT_EQ(rid_call("read_text_file_lines_next", fmt::format(R"({{"rid":{}}})", empty.json)), resolved("[null,true]"));
}

TEST_F(FsPlugin, TheTopOfTheHomeFolderIncludingDotFiles) {
  write_file(home() / ".profile", "dot");
  write_file(home() / "todo.txt", "todo");
  fs::create_directory(home() / ".cache");
  EXPECT_EQ(fs_call("read_text_file", (home() / ".profile").string()), resolved(json_string("dot")));
  EXPECT_EQ(fs_call("exists", (home() / ".cache").string()), resolved("true"));
  EXPECT_EQ(fs_call("mkdir", (home() / ".new").string()), resolved("null"));
  EXPECT_TRUE(fs::is_directory(home() / ".new"));
  write_file(appdata() / ".hidden" / ".x", "deep dot");
  EXPECT_EQ(fs_call("read_text_file", (appdata() / ".hidden" / ".x").string()), resolved(json_string("deep dot")));
  const auto listing = fs_call("read_dir", home().string());
  ASSERT_TRUE(listing.ok);
  EXPECT_NE(listing.json.find(R"({"name":".profile","isDirectory":false,"isFile":true,"isSymlink":false})"),
            std::string::npos);
  EXPECT_NE(listing.json.find(R"({"name":"todo.txt",)"), std::string::npos);
}

TEST_F(FsPlugin, RefusesPathsOutsideTheScopeBeforeTouchingTheDisk) {
  write_file(home() / "Documents" / "report.txt", "private");
  // Links inside the home folder that lead out of the scope.
  fs::create_symlink(root_ / "outside" / "secret.txt", home() / "secret-link");
  fs::create_symlink(root_ / "outside", home() / "outside-link");
  fs::create_symlink(home() / "Documents", appdata() / "docs");
  const std::string h = home().string();
  const std::string a = appdata().string();
  struct Case {
    std::string command;
    std::string path;
  };
  for (const auto& c : std::vector<Case>{
           {"read_text_file", h + "/Documents/report.txt"},
           {"exists", h + "/Documents/report.txt"},
           {"mkdir", h + "/Documents/new"},
           {"read_text_file", h + "/../outside/secret.txt"},
           {"read_text_file", a + "/../../outside/secret.txt"},
           {"mkdir", a + "/../sibling"},
           {"read_text_file", "/etc/passwd"},
           {"exists", "/"},
           {"exists", "relative/path"},
           {"read_text_file", h + "/secret-link"},
           {"read_file", h + "/secret-link"},
           {"read_text_file_lines", h + "/secret-link"},
           {"read_dir", h + "/outside-link"},
           {"exists", h + "/outside-link"},
           // Written "below" the home folder, but the kernel resolves ".." after the link.
           {"read_text_file", h + "/outside-link/../outside/secret.txt"},
           {"read_text_file", a + "/docs/report.txt"},
       }) {
    EXPECT_EQ(fs_call(c.command, c.path), rejected("forbidden path: " + c.path)) << c.command << " " << c.path;
  }
  EXPECT_FALSE(fs::exists(home() / "Documents" / "new"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "sibling"));
}

TEST_F(FsPlugin, RecursiveMkdirMakesNoFolderOutsideTheScope) {
  // Without the folders above the application data folder, making a folder
  // inside it would have to make them too.
  fs::remove_all(root_ / "data");
  const std::string target = (appdata() / "db").string();
  EXPECT_EQ(fs_call("mkdir", target, R"(,"options":{"recursive":true})"), rejected("forbidden path: " + target));
  EXPECT_FALSE(fs::exists(root_ / "data"));
  // With its parent there, the data folder itself and what is below it may be made.
  fs::create_directory(root_ / "data");
  EXPECT_EQ(fs_call("mkdir", target, R"(,"options":{"recursive":true})"), resolved("null"));
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(FsPlugin, HandlesOnlyOpenFilesCanUseAreNeverFound) {
  EXPECT_EQ(rid_call("read", R"({"rid":7,"len":10})"), rejected("resource id 7 not found"));
  EXPECT_EQ(rid_call("write", R"({"rid":3,"data":[1,2]})"), rejected("resource id 3 not found"));
  EXPECT_EQ(rid_call("read_text_file_lines_next", R"({"rid":99})"), rejected("resource id 99 not found"));
  EXPECT_EQ(rid_call("exists", "{}"),
            rejected("invalid args `path` for command `exists`: command exists missing required key path"));
  // Commands the table does not grant never reach the plugin.
  EXPECT_EQ(rid_call("remove", R"({"path":"/tmp"})"), rejected("Command plugin:fs|remove not allowed by ACL"));
}

}  // namespace
}  // namespace kestrin
