// Finding a reader program: the path its environment variable names, else a
// file beside the router's own executable, else /usr/local/bin. Only absolute
// paths are ever taken; the working folder is never searched, so a file
// dropped there cannot be run in the reader's place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace conduro {

// The program's path, or the bare `name` when nothing was found (which
// `program_available` then reports missing). `variable` is the value of the
// program's environment variable, `exe_folder` the folder of the running
// executable, when known.
std::filesystem::path find_program(std::string_view name, const std::optional<std::string>& variable,
                                   const std::optional<std::filesystem::path>& exe_folder);

// `find_program` with the process's own environment variable and executable.
std::filesystem::path find_program_from_environment(std::string_view name, const char* variable_name);

// Whether the file system has an entry at `path` (a folder counts too); a
// relative path never does.
bool program_available(const std::filesystem::path& path);

}  // namespace conduro
