#include "window_server/app_of_window.hpp"

#include <fstream>
#include <iterator>

namespace platform {

namespace {

// argv[0] of the process without its folder.
std::string process_name(std::int32_t pid) {
  if (pid <= 0) return {};
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(in, argv0, '\0');
  if (const auto slash = argv0.rfind('/'); slash != std::string::npos) argv0.erase(0, slash + 1);
  return argv0;
}

}  // namespace

WindowApplication application_of_window(const WindowFacts& facts) {
  WindowApplication out;
  const std::string process = facts.wm_class.empty() ? process_name(facts.pid) : std::string{};
  out.name = !facts.wm_class.empty() ? facts.wm_class : process;
  if (!facts.gtk_application_id.empty())
    out.id = facts.gtk_application_id;
  else if (!facts.wm_class.empty())
    out.id = facts.wm_class;
  else
    out.id = process;
  return out;
}

}  // namespace platform
