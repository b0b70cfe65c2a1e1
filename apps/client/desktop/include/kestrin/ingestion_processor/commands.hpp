#pragma once
// The commands of the captured content: the queue (process_pending,
// get_ingestion_stats, clear_pending_content) and the user's memories,
// captured content the retrieval service has indexed (content sources of
// any type but "directive", ingestion status "ingested"), listed, deleted
// one by one with their vectors, or wiped together with the episodic index.

#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

void register_ingestion_commands(CommandRegistry& registry);
void register_memory_commands(CommandRegistry& registry);

}  // namespace kestrin
