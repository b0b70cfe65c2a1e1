#pragma once
// The program's named commands: each command group registers the commands
// whose bodies it holds, and the dispatcher routes every call by name.

#include <memory>

#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

// Registers every command of the program.
void register_catalogue(CommandRegistry& registry);

// The registry built by `register_catalogue`, once.
const std::shared_ptr<const CommandRegistry>& catalogue();

// The program's invoke handler.
bool dispatch_command(const AppHandle& app, Invocation& invocation);

}  // namespace kestrin
