#include "glyphon/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/fd.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/unix_address.hpp"

namespace glyphon {
namespace {

TEST(SystemLog, RecordsAreSyslogDatagramsWithTheCategoryAndNoLineBreaks) {
  const support::testing::TempDir temp("glyphon-log");
  const std::string path = (temp / "log.sock").string();
  support::UniqueFd listener(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = support::unix_address(path).value();
  ASSERT_EQ(::bind(listener.get(), support::as_sockaddr(address), sizeof(address)), 0);
  ::setenv(kSystemLog.socket_variable, path.c_str(), 1);

  namespace log = support::log;
  log::info(channel::service, "two\nlines {}", 1);
  log::error(channel::service, "failed: {}", "x");
  char buffer[8192];
  const ssize_t first = ::recv(listener.get(), buffer, sizeof(buffer), 0);
  ASSERT_GT(first, 0);
  const std::string info(buffer, static_cast<std::size_t>(first));
  EXPECT_TRUE(info.starts_with("<14>")) << info;
  EXPECT_NE(info.find(" glyphon[" + std::to_string(::getpid()) + "]: [com.kestrin.ocr:Service] two lines 1"),
            std::string::npos)
      << info;
  const ssize_t second = ::recv(listener.get(), buffer, sizeof(buffer), 0);
  ASSERT_GT(second, 0);
  const std::string error(buffer, static_cast<std::size_t>(second));
  EXPECT_TRUE(error.starts_with("<11>")) << error;
  EXPECT_TRUE(error.ends_with("[com.kestrin.ocr:Service] failed: x")) << error;
  // Debug records stay out unless the level variable asks for them.
  EXPECT_FALSE(log::enabled(channel::service, log::Level::debug));

  // With nobody listening, logging goes on quietly.
  listener.reset();
  ::unlink(path.c_str());
  log::info(channel::service, "nobody hears this");
  ::unsetenv(kSystemLog.socket_variable);
}

}  // namespace
}  // namespace glyphon
