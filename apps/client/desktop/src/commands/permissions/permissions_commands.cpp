#include "kestrin/commands/permissions/permissions_commands.hpp"

#include "platform/accessibility.hpp"
#include "platform/window_server.hpp"

namespace kestrin {

PermissionReport check_os_permissions() {
  PermissionReport report;
  if (auto desktop = platform::ax::open_desktop(); desktop) report.accessibility = (*desktop)->is_trusted();
  if (auto server = platform::open_window_server(); server) report.screen_recording = (*server)->capture_probe();
  return report;
}

void register_permissions_commands(CommandRegistry& registry) {
  registry.add(command("check_os_permissions",
                       []() -> std::expected<PermissionReport, std::string> { return check_os_permissions(); }));
}

}  // namespace kestrin
