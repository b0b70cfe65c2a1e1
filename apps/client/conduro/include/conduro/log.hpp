#pragma once
// The capture router's log: its channel on standard error, which the main
// program copies into its own log; records of a level are stamped lines
// (`support::log::info` and the others, without a channel).

#include "support/log.hpp"

namespace conduro::channel {

inline constexpr support::log::Channel router{"[router]", support::log::Stream::err};

}  // namespace conduro::channel
