#include "kestrin/runtime/commands.hpp"

#include "kestrin/runtime/app_error.hpp"

namespace kestrin {

void register_runtime_commands(CommandRegistry& registry) {
  registry.add(command(
      "quit_application",
      [](AppHandle app) -> Task<std::expected<void, AppError>> {
        // The loop ends with the exit event, which runs the shutdown.
        app.request_exit(0);
        co_return std::expected<void, AppError>{};
      },
      app_param()));
}

}  // namespace kestrin
