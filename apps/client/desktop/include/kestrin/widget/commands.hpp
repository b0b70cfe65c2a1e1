#pragma once
// The commands the widget's pages call: its corner, its dragged position,
// the drag itself, click-through, and bringing the main window forward
// (with a route to open there).

#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

void register_widget_commands(CommandRegistry& registry);

}  // namespace kestrin
