#pragma once
// Registration of the store-backed command groups. Each group's source file
// defines one registration function that adds its commands (bodies and
// parameter lists) to the registry; `register_catalogue` calls them all.

#include <memory>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/conversation/commands/results.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "store/db/pool.hpp"

namespace kestrin {

// The managed pool as command bodies receive it.
using DbState = std::shared_ptr<store::DatabasePool>;

// conv_create, conv_list, conv_get, conv_update_title, conv_update_status,
// conv_delete, conv_clear_all.
void register_conversation_commands(CommandRegistry& registry);
// conv_branch, conv_list_branches, conv_get_lineage.
void register_branch_commands(CommandRegistry& registry);
// turn_create, turn_get, turn_get_for_conversation, turn_get_thread,
// turn_update_payload, turn_set_important, turn_delete.
void register_turn_commands(CommandRegistry& registry);
// turn_start_streaming, turn_append_text, turn_set_l3_content, turn_finalize,
// turn_update_status.
void register_turn_state_commands(CommandRegistry& registry);

}  // namespace kestrin
