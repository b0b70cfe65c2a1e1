#pragma once
// Registration of the store-backed command groups for turn links, full-text
// search, rule libraries, settings, the upload-reference cache, context
// exclusions, identities and database maintenance. Each group adds its commands, with their bodies, to
// the registry.

#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

void register_turn_link_commands(CommandRegistry& registry);
void register_search_commands(CommandRegistry& registry);
void register_rule_library_commands(CommandRegistry& registry);
void register_settings_commands(CommandRegistry& registry);
// file_cache_upsert, file_cache_get, file_cache_cleanup.
void register_file_cache_commands(CommandRegistry& registry);
// apps_add_exclusion, apps_list_exclusions, apps_remove_exclusion.
void register_exclusion_commands(CommandRegistry& registry);
void register_identity_commands(CommandRegistry& registry);
void register_maintenance_commands(CommandRegistry& registry);

}  // namespace kestrin
