#include "kestrin/lib/catalogue.hpp"

#include "kestrin/conversation/commands/store_groups.hpp"

#include "kestrin/aws/aws_client.hpp"
#include "kestrin/commands/apps/apps_commands.hpp"
#include "kestrin/commands/hotkey/hotkey_commands.hpp"
#include "kestrin/commands/mod/mod_commands.hpp"
#include "kestrin/commands/permissions/permissions_commands.hpp"
#include "kestrin/commands/preferences/preferences_commands.hpp"
#include "kestrin/commands/storage/storage_commands.hpp"
#include "kestrin/commands/widget/widget.hpp"
#include "kestrin/conduro/host.hpp"
#include "kestrin/conversation/commands/app_commands.hpp"
#include "kestrin/conversation/commands/conversation_commands.hpp"
#include "kestrin/dcm/dcm_commands.hpp"
#include "kestrin/ingestion_processor/memory_commands.hpp"
#include "kestrin/ingestion_processor/processor.hpp"
#include "kestrin/runtime/config.hpp"
#include "kestrin/stream/attachment_commands.hpp"
#include "kestrin/stream/client.hpp"
#include "kestrin/tessel_sidecar/commands.hpp"
#include "kestrin/updater/updater_commands.hpp"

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
  register_app_commands(registry);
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
  register_mod_commands(registry);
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
