// The store's log channels: each prefix on its stream.
#include "store/log.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/testing/log_channels.hpp"

namespace store {
namespace {

using support::log::Stream;

TEST(StoreLog, PrefixesGoToTheirStreams) {
  const std::vector<support::testing::ChannelRow> table = {
      {channel::database_pool, "[DatabasePool]", Stream::err},
      {channel::sqlite_connection_customizer, "[SqliteConnectionCustomizer]", Stream::err},
      {channel::encryption, "[encryption]", Stream::err},
      {channel::ingestion, "[ingestion]", Stream::out},
  };
  const auto routed = support::testing::route_channels(table);
  EXPECT_EQ(routed.out, routed.want_out);
  EXPECT_EQ(routed.err, routed.want_err);
}

}  // namespace
}  // namespace store
