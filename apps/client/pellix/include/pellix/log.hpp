#pragma once
// The reader's log: its channel on standard error; records of a level are
// stamped lines (`support::log::info` and the others, without a channel).

#include "support/log.hpp"

namespace pellix::channel {

inline constexpr support::log::Channel pellix{"[PELLIX]", support::log::Stream::err};

}  // namespace pellix::channel
