#pragma once
// The installed applications as the privacy settings manage them:
// apps_upsert and apps_list on the list kept in the local store;
// apps_discover, the rescan of the installed applications; and
// apps_update_status, the capture decision on one of them, which a running
// capture router applies at once.

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

// The largest icon file apps_upsert reads; a larger one is refused rather
// than loaded whole into memory and into the store.
inline constexpr std::uint64_t kMaxIconBytes = 8u * 1024u * 1024u;

// The line that tells the router to block or unblock an application:
// {"bundle_id":…,"cmd":"block_app"|"unblock_app"}.
std::string router_status_line(std::string_view bundle_id, bool blocked);

void register_apps_commands(CommandRegistry& registry);

}  // namespace kestrin
