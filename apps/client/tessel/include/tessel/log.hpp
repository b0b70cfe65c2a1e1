// The engine's log channels: its notes on the index files and the
// ingestion's progress, on standard error.
#pragma once

#include "support/log.hpp"

namespace tessel::channel {

inline constexpr support::log::Channel engine{"[tessel]", support::log::Stream::err};
inline constexpr support::log::Channel ingest{"[tessel-ingest]", support::log::Stream::err};

}  // namespace tessel::channel
