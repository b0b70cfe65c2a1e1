#include "conduro/extractors/program.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "support/utf8.hpp"

namespace conduro {

namespace fs = std::filesystem;

std::filesystem::path find_program(std::string_view name, const std::optional<std::string>& variable,
                                   const std::optional<fs::path>& exe_folder) {
  if (variable && support::utf8::is_valid(*variable)) {
    const fs::path given(*variable);
    if (program_available(given)) return given;
  }
  std::vector<fs::path> candidates;
  if (exe_folder && exe_folder->is_absolute()) {
    candidates.push_back(*exe_folder / name);
    candidates.push_back(*exe_folder / (std::string(name) + "-x86_64-apple-darwin"));
    candidates.push_back(*exe_folder / (std::string(name) + "-aarch64-apple-darwin"));
  }
  candidates.push_back(fs::path("/usr/local/bin") / name);
  for (const auto& candidate : candidates)
    if (program_available(candidate)) return candidate;
  return fs::path(name);
}

std::filesystem::path find_program_from_environment(std::string_view name, const char* variable_name) {
  std::optional<std::string> variable;
  if (const char* v = std::getenv(variable_name)) variable = v;
  std::optional<fs::path> exe_folder;
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (!error && exe.has_parent_path()) exe_folder = exe.parent_path();
  return find_program(name, variable, exe_folder);
}

bool program_available(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace conduro
