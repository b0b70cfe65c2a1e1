#pragma once
// The desktop around the chat, as the setup hook starts it: the floating
// widget, the chat shortcut and the discovery of the installed applications.

#include "kestrin/lib/setup.hpp"

namespace kestrin {

// Fills the setup hook's slots that belong to the desktop integration.
void add_desktop_integration(SetupSlots& slots);

}  // namespace kestrin
