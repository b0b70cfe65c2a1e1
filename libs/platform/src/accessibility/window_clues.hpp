// What the X server knows about the top-level windows of a process: the
// clues the application identity is made from.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/app_identity.hpp"

namespace platform::ax {

// The clues of every top-level window (the window manager's client list when
// there is one, else the root's children) that names its process; empty
// when no X server answers.
std::vector<WindowClues> x11_window_clues();

}  // namespace platform::ax
