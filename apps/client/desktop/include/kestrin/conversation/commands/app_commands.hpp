#pragma once
// apps_upsert and apps_list: the list of installed applications as the
// privacy settings manage it, kept in the local store.

#include <cstdint>

#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

// The largest icon file apps_upsert reads; a larger one is refused rather
// than loaded whole into memory and into the store.
inline constexpr std::uint64_t kMaxIconBytes = 8u * 1024u * 1024u;

void register_app_commands(CommandRegistry& registry);

}  // namespace kestrin
