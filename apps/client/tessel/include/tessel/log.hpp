// The engine's log channels, which the retrieval service writes with too:
// its notes on the index files and the ingestion's progress, the service's
// reports (standard output) and diagnostics (standard error), and the trace
// lines written only with KESTRIN_LOG=debug.
#pragma once

#include "support/log.hpp"

namespace tessel::channel {

inline constexpr support::log::Channel engine{"[tessel]", support::log::Stream::err};
inline constexpr support::log::Channel ingest{"[tessel-ingest]", support::log::Stream::err};
inline constexpr support::log::Channel service_out{"[tessel-sidecar]", support::log::Stream::out};
inline constexpr support::log::Channel service_err{"[tessel-sidecar]", support::log::Stream::err};
inline constexpr support::log::Channel debug{"[TESSEL-DEBUG]", support::log::Stream::out, true};

}  // namespace tessel::channel
