#pragma once
// quit_application: the interface ends the program, which then shuts down
// in order.

#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

void register_runtime_commands(CommandRegistry& registry);

}  // namespace kestrin
