#pragma once
// The retrieval-service commands of the user interface: start, stop, keep
// awake, ask whether it runs and how it is doing, reset its adapter, ingest
// one text and delete one ingested document.

#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

void register_sidecar_commands(CommandRegistry& registry);

}  // namespace kestrin
