#pragma once
// apps_discover and apps_update_status: the privacy settings' rescan of the
// installed applications and the capture decision on one of them, which a
// running capture router applies at once.

#include <string>
#include <string_view>

#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

// The line that tells the router to block or unblock an application:
// {"bundle_id":…,"cmd":"block_app"|"unblock_app"}.
std::string router_status_line(std::string_view bundle_id, bool blocked);

void register_apps_commands(CommandRegistry& registry);

}  // namespace kestrin
