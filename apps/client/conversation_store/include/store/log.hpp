#pragma once
// The local store's log channels: the pool's and the sealing's notes on
// standard error, and the capture queue's lines under the main program's
// "[ingestion]" prefix on standard output.

#include "support/log.hpp"

namespace store::channel {

inline constexpr support::log::Channel database_pool{"[DatabasePool]", support::log::Stream::err};
inline constexpr support::log::Channel sqlite_connection_customizer{"[SqliteConnectionCustomizer]",
                                                                    support::log::Stream::err};
inline constexpr support::log::Channel encryption{"[encryption]", support::log::Stream::err};
inline constexpr support::log::Channel ingestion{"[ingestion]", support::log::Stream::out};

}  // namespace store::channel
