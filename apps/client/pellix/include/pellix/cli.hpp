// The program's entry: the command line, the dispatch of each command and
// its exit status.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>

#include "pellix/context.hpp"
#include "pellix/types.hpp"

namespace pellix {

// Only the first argument decides; words after a complete command are
// ignored. The error is the message shown after "Error: ".
std::expected<Command, std::string> parse_args(std::span<const std::string> args);

// The help text, each line ended by a line feed.
std::string help_text();

// What a run needs beyond its arguments. The desktop is opened only by the
// commands that read one.
struct Services {
  std::function<std::expected<platform::ax::Desktop*, std::string>()> desktop;
  // The clock to use with a desktop (a described desktop brings a fixed one).
  std::function<Clock&(platform::ax::Desktop&)> clock;
};

// Runs one command line (without the program name) and answers the exit
// status. Standard output and standard error go through support::log.
int run(std::span<const std::string> args, Services& services);

}  // namespace pellix
