#pragma once
// The desktop around the chat, as the setup hook starts it: the floating
// widget, the chat shortcut and the discovery of the installed applications.

#include <functional>
#include <string_view>

#include "kestrin/lib/setup.hpp"

namespace kestrin {

// Starts one of the setup hook's background threads (2 MiB of stack, never
// joined); a thread that cannot be created ends the program with "failed to
// spawn {what} thread: " and the system's error.
void start_setup_thread(std::string_view what, std::function<void()> body);

// Fills the setup hook's slots that belong to the desktop integration.
void add_desktop_integration(SetupSlots& slots);

}  // namespace kestrin
