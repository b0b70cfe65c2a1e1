// Unix socket addresses: the path fits with its terminating zero or is refused.

#include "support/unix_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

TEST(UnixAddress, FillsThePathOrRefusesIt) {
  constexpr std::size_t kRoom = sizeof(sockaddr_un::sun_path);  // 108 on Linux
  const std::string longest(kRoom - 1, 'a');
  const auto fits = unix_address(longest);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->sun_family, AF_UNIX);
  EXPECT_EQ(std::string(fits->sun_path), longest);  // ends in a zero byte

  struct Case {
    std::string path;
    int error;
  };
  const Case refused[] = {
      {"", ENOENT},
      {std::string(kRoom, 'a'), ENAMETOOLONG},  // no room left for the zero
      {std::string("/tmp/a\0b", 8), ENAMETOOLONG},
  };
  for (const auto& c : refused) {
    const auto address = unix_address(c.path);
    ASSERT_FALSE(address.has_value()) << c.path.size();
    EXPECT_EQ(address.error(), c.error) << c.path.size();
  }
}

}  // namespace
}  // namespace support
