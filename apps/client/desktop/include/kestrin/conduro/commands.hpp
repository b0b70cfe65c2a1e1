#pragma once
// start_router, stop_router, is_router_running, get_router_status and
// toggle_router_pause: the interface's hold on the capture router.

#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

void register_router_commands(CommandRegistry& registry);

}  // namespace kestrin
