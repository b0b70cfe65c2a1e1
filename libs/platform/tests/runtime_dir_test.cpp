// Private runtime folders on the real file system.
#include "platform/runtime_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.hpp"

namespace {

using platform::RuntimeDirError;
using platform_test::TempDir;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(RuntimeDirTest, UnderTheSessionRuntimeFolderPrivateAndCleanedOnRequest) {
  TempDir dir;
  platform_test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  auto made = platform::private_runtime_dir("conduro");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, dir / "conduro");
  EXPECT_EQ(mode_of(*made), 0700u);

  // A second start without cleaning keeps what is there; with cleaning the
  // leftovers of a killed run go, links removed and not followed.
  platform_test::write_file(*made / "stale.sock", "x");
  platform_test::write_file(dir / "outside/keep", "x");
  std::filesystem::create_symlink(dir / "outside", *made / "link");
  std::filesystem::create_directories(*made / "sub/deeper");
  ASSERT_TRUE(platform::private_runtime_dir("conduro").has_value());
  EXPECT_TRUE(std::filesystem::exists(*made / "stale.sock"));
  ASSERT_TRUE(platform::private_runtime_dir("conduro", {.remove_stale = true}).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(*made));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside/keep"));
}

TEST(RuntimeDirTest, WithoutASessionFolderAUserSuffixedFolderInTmp) {
  platform_test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string program = "kestrin-platform-test-" + std::to_string(::getpid());
  auto made = platform::private_runtime_dir(program);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, std::filesystem::path("/tmp") / (program + "-" + std::to_string(::geteuid())));
  EXPECT_EQ(mode_of(*made), 0700u);
  std::filesystem::remove_all(*made);
}

TEST(RuntimeDirTest, RefusesFoldersThatAreNotPrivate) {
  TempDir dir;
  const std::string uid = std::to_string(::geteuid());
  auto in = [&](std::string_view program) { return platform::private_runtime_dir_in(dir.path(), program, true); };
  // someone else's folder, squatting on the predictable name
  std::filesystem::create_directory(dir / ("squatted-" + uid));
  ASSERT_EQ(::chown((dir / ("squatted-" + uid)).c_str(), 65534, 65534), 0);
  // a link to a folder of ours
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / ("linked-" + uid));
  // a plain file
  platform_test::write_file(dir / ("file-" + uid), "");
  // our own folder, but writable by everyone
  std::filesystem::create_directory(dir / ("open-" + uid));
  ::chmod((dir / ("open-" + uid)).c_str(), 0777);
  for (const char* name : {"squatted", "linked", "file", "open"}) {
    auto made = in(name);
    ASSERT_FALSE(made.has_value()) << name;
    EXPECT_EQ(made.error().kind, RuntimeDirError::Kind::not_private) << name;
    EXPECT_NE(made.error().message().find("is not private"), std::string::npos) << made.error().message();
  }

  // our own folder that others could only read is closed up and used
  std::filesystem::create_directory(dir / ("readable-" + uid));
  ::chmod((dir / ("readable-" + uid)).c_str(), 0755);
  auto made = in("readable");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(mode_of(*made), 0700u);

  for (const char* bad : {"", ".", "..", "a/b"}) {
    auto refused = in(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().kind, RuntimeDirError::Kind::invalid_name);
  }
  auto missing = platform::private_runtime_dir_in(dir / "no/such/base", "x", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, RuntimeDirError::Kind::create_failed);
}

}  // namespace
