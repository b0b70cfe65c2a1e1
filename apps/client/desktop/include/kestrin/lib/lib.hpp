#pragma once
// The program's library entry.

namespace kestrin {

// Assembles the application (managed state, plugins, command dispatch), builds
// the generated context on a thread with an 8 MiB stack, builds the
// application and runs its event loop until the program exits; the process
// ends with the loop's exit code. SIGINT and SIGTERM ask the loop to exit
// with code 0.
//
// With a display the windows are real (GTK and WebKit); without one the
// program says so and runs with its windows kept in memory only. When the
// program already runs, this launch hands its arguments (its `kestrin:`
// links) to the running one and ends with status 0. "--automation" lets
// WebKitWebDriver drive the main window.
[[noreturn]] void run(int argc, char** argv);

}  // namespace kestrin
