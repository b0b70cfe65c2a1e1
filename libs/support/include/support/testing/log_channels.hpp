// A test of a program's channel declarations (tests only): one line written
// on each channel must arrive, under the expected prefix, on the expected
// stream and nowhere else.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace support::testing {

struct ChannelRow {
  log::Channel channel;
  std::string prefix;
  log::Stream stream;
};

// The lines that reached standard output and standard error, in order,
// after writing "hello from {prefix}" on every channel with debug lines on.
struct RoutedLines {
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::vector<std::string> want_out;
  std::vector<std::string> want_err;
};

inline RoutedLines route_channels(const std::vector<ChannelRow>& table) {
  auto out = std::make_shared<log::MemorySink>();
  auto err = std::make_shared<log::MemorySink>();
  RoutedLines routed;
  {
    log::ScopedSink out_scope{log::Stream::out, out};
    log::ScopedSink err_scope{log::Stream::err, err};
    log::ScopedDebugLines debug_on(true);
    for (const auto& row : table) {
      log::write(row.channel, "hello from " + row.prefix);
      (row.stream == log::Stream::out ? routed.want_out : routed.want_err)
          .push_back(row.prefix + " hello from " + row.prefix);
    }
  }
  routed.out = out->lines();
  routed.err = err->lines();
  return routed;
}

}  // namespace support::testing
