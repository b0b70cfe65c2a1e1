// The machine id backend on files in a private folder, and the I/O registry
// command that Linux does not have.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/device_identity.hpp"
#include "platform/ioreg.hpp"
#include "temp_dir.hpp"

namespace {

using platform::PlatformError;
using platform_test::TempDir;

TEST(MachineIdIdentityTest, ReadsTheIdAndRefusesAnythingElse) {
  struct Case {
    const char* name;
    std::string content;
    std::expected<std::string, PlatformError> expected;
  };
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const Case cases[] = {
      {"with line feed", id + "\n", id},
      {"without line feed", id, id},
      {"empty", "", std::unexpected(PlatformError::failed)},
      {"not yet booted", "uninitialized\n", std::unexpected(PlatformError::failed)},
      {"upper case", "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n", std::unexpected(PlatformError::failed)},
      {"two lines", id + "\n" + id + "\n", std::unexpected(PlatformError::failed)},
      {"short", id.substr(0, 31) + "\n", std::unexpected(PlatformError::failed)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto file = dir.path() / "machine-id";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(platform::MachineIdIdentity(file).device_id(), c.expected) << c.name;
  }
  EXPECT_EQ(platform::MachineIdIdentity(dir.path() / "missing").device_id(),
            std::unexpected(PlatformError::unavailable));
}

TEST(MachineIdIdentityTest, ThisMachineHasOne) {
  if (!std::filesystem::exists("/etc/machine-id")) GTEST_SKIP() << "no /etc/machine-id here";
  auto id = platform::MachineIdIdentity().device_id();
  ASSERT_TRUE(id.has_value()) << platform::message(id.error());
  EXPECT_EQ(id->size(), 32u);
}

TEST(IoregCommandTest, LinuxHasNoRegistry) {
  platform::LinuxIoregCommand linux_ioreg;
  EXPECT_EQ(linux_ioreg.run({"-rd1", "-c", "IOPlatformExpertDevice"}), std::unexpected(PlatformError::unavailable));
}

}  // namespace
