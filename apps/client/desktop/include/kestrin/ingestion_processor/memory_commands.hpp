#pragma once
// The user's memories: captured content the retrieval service has indexed
// (content sources of any type but "directive", ingestion status
// "ingested"). Listed, deleted one by one with their vectors, or wiped
// together with the episodic index.

#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

void register_memory_commands(CommandRegistry& registry);

}  // namespace kestrin
