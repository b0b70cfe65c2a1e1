#include "kestrin/lib/catalogue.hpp"

#include "kestrin/conversation/commands/store_groups.hpp"

#include "kestrin/apps/commands.hpp"
#include "kestrin/aws/commands.hpp"
#include "kestrin/conduro/commands.hpp"
#include "kestrin/conduro/host.hpp"
#include "kestrin/conversation/commands/conversation_commands.hpp"
#include "kestrin/dcm/commands.hpp"
#include "kestrin/hotkey/commands.hpp"
#include "kestrin/ingestion_processor/commands.hpp"
#include "kestrin/permissions/commands.hpp"
#include "kestrin/runtime/commands.hpp"
#include "kestrin/runtime/config.hpp"
#include "kestrin/storage/commands.hpp"
#include "kestrin/stream/commands.hpp"
#include "kestrin/tessel_sidecar/commands.hpp"
#include "kestrin/updater/commands.hpp"
#include "kestrin/widget/commands.hpp"

namespace kestrin {

void register_catalogue(CommandRegistry& registry) {
  // Each command group adds its registration call here as its bodies land;
  // a command is registered only together with its body.
  register_turn_link_commands(registry);
  register_search_commands(registry);
  register_rule_library_commands(registry);
  register_settings_commands(registry);
  register_file_cache_commands(registry);
  register_exclusion_commands(registry);
  register_identity_commands(registry);
  register_maintenance_commands(registry);
  register_conversation_commands(registry);
  register_branch_commands(registry);
  register_turn_commands(registry);
  register_turn_state_commands(registry);
  register_stream_commands(registry);
  register_attachment_commands(registry);
  register_aws_commands(registry, default_build_settings().service_api_url);
  register_sidecar_commands(registry);
  register_router_commands(registry);
  register_ingestion_commands(registry);
  register_memory_commands(registry);
  register_dcm_commands(registry);
  register_storage_commands(registry);
  register_preferences_commands(registry);
  register_runtime_commands(registry);
  register_apps_commands(registry);
  register_permissions_commands(registry);
  register_updater_commands(registry);
  register_hotkey_commands(registry);
  register_widget_commands(registry);
}

const std::shared_ptr<const CommandRegistry>& catalogue() {
  static const std::shared_ptr<const CommandRegistry> registry = [] {
    auto r = std::make_shared<CommandRegistry>();
    register_catalogue(*r);
    return std::shared_ptr<const CommandRegistry>(std::move(r));
  }();
  return registry;
}

bool dispatch_command(const AppHandle& app, Invocation& invocation) {
  static const Dispatcher dispatcher(catalogue());
  return dispatcher(app, invocation);
}

}  // namespace kestrin
