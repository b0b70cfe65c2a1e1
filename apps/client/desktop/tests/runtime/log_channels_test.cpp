// The main program's log channels: each prefix on its stream, as the
// program's log readers (and the tests of whole runs) expect them.
#include "kestrin/runtime/log.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/testing/log_channels.hpp"

namespace kestrin {
namespace {

using support::log::Stream;

TEST(MainProgramLog, PrefixesGoToTheirStreams) {
  const std::vector<support::testing::ChannelRow> table = {
      {channel::startup, "[startup]", Stream::out},
      {channel::shutdown, "[shutdown]", Stream::out},
      {channel::ingestion, "[ingestion]", Stream::out},
      {channel::tessel_sidecar, "[tessel-sidecar]", Stream::out},
      {channel::tessel_sidecar_out, "[tessel-sidecar-out]", Stream::out},
      {channel::tessel_sidecar_err, "[tessel-sidecar-err]", Stream::out},
      {channel::conduro, "[conduro]", Stream::out},
      {channel::router, "[router]", Stream::out},
      {channel::tessel_retrieval, "[tessel-retrieval]", Stream::out},
      {channel::streamer, "[streamer]", Stream::out},
      {channel::streamer_attachments, "[streamer:attachments]", Stream::out},
      {channel::streamer_upload, "[streamer:upload]", Stream::out},
      {channel::streamer_err, "[streamer]", Stream::err},
      {channel::streamer_attachments_err, "[streamer:attachments]", Stream::err},
      {channel::dcm, "[DCM]", Stream::out},
      {channel::dcm_debug, "[DCM-DEBUG]", Stream::out},
      {channel::widget_collapse, "[widget-collapse]", Stream::out},
      {channel::hotkey, "[hotkey]", Stream::out},
      {channel::apps_discovery, "[apps-discovery]", Stream::out},
      {channel::focus, "[focus]", Stream::out},
      {channel::updater, "[updater]", Stream::out},
      {channel::single_instance, "[single-instance]", Stream::out},
      {channel::list_memories, "[list_memories]", Stream::out},
  };
  const auto routed = support::testing::route_channels(table);
  EXPECT_EQ(routed.out, routed.want_out);
  EXPECT_EQ(routed.err, routed.want_err);
}

}  // namespace
}  // namespace kestrin
