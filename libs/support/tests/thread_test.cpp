// Work on a thread of a chosen stack size.

#include "support/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <utility>

namespace support {
namespace {

TEST(RunOnThread, RunsOnAThreadWithTheRequestedStack) {
  const pthread_t caller = pthread_self();
  auto result = run_on_thread_with_stack(8u * 1024u * 1024u, [&] {
    pthread_attr_t attr;
    std::size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return std::pair{size, pthread_equal(caller, pthread_self()) != 0};
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->first, 8u * 1024u * 1024u);
  EXPECT_FALSE(result->second);
}

TEST(RunOnThread, ReportsAThreadThatCannotBeCreated) {
  // A stack far beyond any address space.
  auto result = run_on_thread_with_stack(~std::size_t{0} / 2, [] { return 1; });
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace support
