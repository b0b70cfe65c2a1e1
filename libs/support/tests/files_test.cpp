// The bounded regular-file reader, the whole-file read and the descriptor holder.

#include "support/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/fd.hpp"
#include "support/testing/temp_dir.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    std::ofstream(dir_ / "text") << "0123456789";
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "text", dir_ / "link");
  }
  support::testing::TempDir temp_{"support-files"};
  fs::path dir_;
};

TEST_F(FilesTest, BoundedReaderTakesOnlyARegularFileWithinTheLimit) {
  using Kind = FileReadError::Kind;
  struct Case {
    std::string name;
    std::uint64_t limit;
    Links links;
    std::optional<Kind> error;  // nothing: the ten bytes are read
  };
  const Case cases[] = {
      {"text", 10, Links::follow, std::nullopt},     {"text", 9, Links::follow, Kind::TooLarge},
      {"link", 10, Links::follow, std::nullopt},     {"link", 10, Links::refuse, Kind::NotRegular},
      {"pipe", 10, Links::follow, Kind::NotRegular},  // refused, never waited on
      {".", 10, Links::follow, Kind::NotRegular},    {"missing", 10, Links::follow, Kind::Unreadable},
  };
  for (const auto& c : cases) {
    auto got = read_regular_file((dir_ / c.name).string(), c.limit, c.links);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(std::string(got->begin(), got->end()), "0123456789") << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, *c.error) << c.name;
    }
  }
  auto missing = read_regular_file((dir_ / "missing").string(), 10);
  EXPECT_EQ(missing.error().reason, "No such file or directory");
  EXPECT_EQ(read_regular_file(std::string("text\0x", 6), 10).error().kind, FileReadError::Kind::Unreadable);
}

TEST_F(FilesTest, WholeFileReadSaysWhereItFailed) {
  EXPECT_EQ(read_file(dir_ / "text"), std::string("0123456789"));
  auto missing = read_file(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().opened);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  auto folder = read_file(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().opened);
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);
}

TEST_F(FilesTest, ReplaceWritesAPrivateFileAndNeverWritesThroughALink) {
  const std::string bytes = "new content";
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // A fresh file, an existing one, and a link whose target must stay as it is.
  for (const char* name : {"fresh", "text", "link"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(replace_file(dir_ / name, view).has_value());
    EXPECT_EQ(read_file(dir_ / name), bytes);
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The link was replaced by the file; what it pointed at was rewritten only
  // by the earlier replace of "text" itself.
  ASSERT_TRUE(replace_file(dir_ / "other", view, 0644).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "other").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A folder that does not exist: an error, and nothing left behind.
  auto missing = replace_file(dir_ / "no-such-folder" / "file", view);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // A folder in the way: the rename fails and the temporary file goes.
  fs::create_directory(dir_ / "busy");
  fs::create_directory(dir_ / "busy" / "inner");
  ASSERT_FALSE(replace_file(dir_ / "busy", view).has_value());
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir_))
    entries += entry.path().filename().string().starts_with(".") ? 1 : 0;
  EXPECT_EQ(entries, 0u);
}

TEST_F(FilesTest, ReplaceLeavesALinksTargetUnchanged) {
  std::ofstream(dir_ / "target") << "keep";
  fs::create_symlink(dir_ / "target", dir_ / "pointer");
  const std::uint8_t byte = 'x';
  ASSERT_TRUE(replace_file(dir_ / "pointer", std::span<const std::uint8_t>(&byte, 1)).has_value());
  EXPECT_EQ(read_file(dir_ / "target"), std::string("keep"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "pointer"));
  EXPECT_EQ(read_file(dir_ / "pointer"), std::string("x"));
}

TEST(UniqueFd, ClosesWhatItHoldsAndNothingItGaveUp) {
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd held(raw);
    UniqueFd moved(std::move(held));
    EXPECT_FALSE(held);
    EXPECT_EQ(moved.get(), raw);
  }
  EXPECT_FALSE(is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd held(raw);
    EXPECT_EQ(held.release(), raw);
  }
  EXPECT_TRUE(is_open(raw));

  UniqueFd held(raw);
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  held.reset(other);
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(held.close(), 0);
  EXPECT_FALSE(is_open(other));
  EXPECT_FALSE(held);
}

}  // namespace
}  // namespace support
