#pragma once
// Companion programs left over from an earlier run. The router and the
// retrieval service are recorded when they start (pid, start time and
// executable, in the application data folder's "companions" file) and
// forgotten when they end; the next start ends the ones still recorded that
// still run as recorded, through a pidfd, and nothing found by its name.

#include "kestrin/runtime/app.hpp"

namespace kestrin {

// The setup hook's first step: ends the recorded leftovers, prints
// "[startup] Orphan sidecar cleanup complete", and registers the record so
// that the hosts record the companions of this run.
void end_leftover_companions(const AppHandle& app);

}  // namespace kestrin
