#pragma once
// The context manager's commands. They fail with a plain text, sent as a
// JSON string.

#include "kestrin/dcm/dcm_state.hpp"
#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

// Stores the context switch of the interface.
void set_context_enabled(DcmState& state, bool enabled);

void register_dcm_commands(CommandRegistry& registry);

}  // namespace kestrin
