#include "kestrin/conduro/commands.hpp"

#include <signal.h>

#include <memory>

#include "kestrin/conduro/host.hpp"
#include "kestrin/conduro/output_listener.hpp"
#include "platform/child_process.hpp"
#include "support/json.hpp"

namespace kestrin {

namespace {

using State = std::shared_ptr<ConduroState>;

Task<std::expected<void, std::string>> start_command(State state, AppHandle app) {
  auto started = co_await start_conduro(app, state);
  co_return started;
}

Task<std::expected<void, std::string>> stop_command(State state) {
  co_await stop_conduro(state);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<bool, std::string>> is_running_command(State state) {
  const bool alive = co_await router_alive(state);
  co_return alive;
}

struct RouterStatus {
  bool running = false;
  bool paused = false;
  static constexpr std::string_view json_name = "RouterStatus";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("running", &RouterStatus::running), field("paused", &RouterStatus::paused)};
  }
};

Task<std::expected<RouterStatus, std::string>> status_command(State state) {
  RouterStatus status;
  status.running = co_await router_alive(state);
  {
    auto paused = co_await state->paused->lock();
    status.paused = *paused;
  }
  co_return status;
}

// The pause stops the router's process group, so it neither captures nor
// posts anything until it is resumed; the interface is told either way.
Task<std::expected<bool, std::string>> toggle_pause_command(State state, AppHandle app) {
  bool now_paused = false;
  {
    auto paused = co_await state->paused->lock();
    *paused = !*paused;
    now_paused = *paused;
  }
  {
    auto slot = co_await state->process->lock();
    if (*slot) (*slot)->child->signal_group(now_paused ? SIGSTOP : SIGCONT);
  }
  emit_ingestion_status(app, *state->status_generation, now_paused ? "paused" : "idle", std::nullopt, std::nullopt);
  co_return now_paused;
}

}  // namespace

void register_router_commands(CommandRegistry& registry) {
  registry.add(command("start_router", start_command, state<ConduroState>("state"), app_param()));
  registry.add(command("stop_router", stop_command, state<ConduroState>("state")));
  registry.add(command("is_router_running", is_running_command, state<ConduroState>("state")));
  registry.add(command("get_router_status", status_command, state<ConduroState>("state")));
  registry.add(command("toggle_router_pause", toggle_pause_command, state<ConduroState>("state"), app_param()));
}

}  // namespace kestrin
