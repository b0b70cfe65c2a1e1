#pragma once
// The program's library entry.

namespace kestrin {

// Assembles the application (managed state, plugins, command dispatch), builds
// the generated context on a thread with an 8 MiB stack, builds the
// application and runs its event loop until the program exits; the process
// ends with the loop's exit code. SIGINT and SIGTERM ask the loop to exit
// with code 0.
[[noreturn]] void run();

}  // namespace kestrin
