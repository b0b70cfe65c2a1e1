#include "kestrin/tessel_sidecar/commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "kestrin/tessel_sidecar/manager.hpp"

namespace kestrin {

namespace {

using State = std::shared_ptr<TesselSidecarState>;
template <class T>
using Out = std::expected<T, std::string>;

struct ServiceStatusReply {
  bool running = false;
  std::uint64_t idle_seconds = 0;
  std::optional<StatusResponse> sidecar;
  std::optional<std::string> error;
  static constexpr std::string_view json_name = "ServiceStatusReply";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("running", &ServiceStatusReply::running),
                      field("idle_seconds", &ServiceStatusReply::idle_seconds),
                      field("sidecar", &ServiceStatusReply::sidecar), field("error", &ServiceStatusReply::error)};
  }
};

Task<Out<void>> start_command(State state, AppHandle app) {
  auto started = co_await start_sidecar(app, state);
  co_return started;
}

Task<Out<void>> stop_command(State state) {
  auto stopped = co_await stop_sidecar_process(state);
  co_return stopped;
}

Task<Out<void>> activity_command(State state, AppHandle app) {
  const bool up = co_await state->running();
  if (up) {
    auto reset = reset_idle_timer(app, state);
    co_await std::move(reset);
  }
  co_return Out<void>{};
}

Task<Out<bool>> is_running_command(State state) {
  const bool up = co_await state->running();
  co_return up;
}

Task<Out<ServiceStatusReply>> status_command(State state) {
  ServiceStatusReply reply;
  reply.running = co_await state->running();
  reply.idle_seconds = co_await state->idle_seconds();
  if (!reply.running) co_return reply;
  auto status = make_sidecar_client(*state).get_status();
  if (status) reply.sidecar = std::move(*status);
  else reply.error = status.error().display();
  co_return reply;
}

Task<Out<void>> reset_adapter_command(State state, AppHandle app) {
  auto up = co_await ensure_running(app, state);
  if (!up) co_return std::unexpected(up.error());
  auto reset = make_sidecar_client(*state).reset_adapter();
  if (!reset) co_return std::unexpected(reset.error().display());
  co_return Out<void>{};
}

Task<Out<IngestContentResponse>> ingest_content_command(IngestPayload payload, State state, AppHandle app) {
  auto up = co_await ensure_running(app, state);
  if (!up) co_return std::unexpected(up.error());
  auto reply = make_sidecar_client(*state).post_ingest_content(payload);
  if (!reply) co_return std::unexpected(reply.error().display());
  co_return std::move(*reply);
}

Task<Out<DeleteContentResponse>> delete_content_command(std::string id, State state, AppHandle app) {
  auto up = co_await ensure_running(app, state);
  if (!up) co_return std::unexpected(up.error());
  auto reply = make_sidecar_client(*state).delete_content_request(id);
  if (!reply) co_return std::unexpected(reply.error().display());
  co_return *reply;
}

}  // namespace

void register_sidecar_commands(CommandRegistry& registry) {
  registry.add(command("start_tessel_sidecar", start_command, state<TesselSidecarState>("state"), app_param()));
  registry.add(command("stop_tessel_sidecar", stop_command, state<TesselSidecarState>("state")));
  registry.add(command("on_tessel_activity", activity_command, state<TesselSidecarState>("state"), app_param()));
  registry.add(command("is_tessel_sidecar_running", is_running_command, state<TesselSidecarState>("state")));
  registry.add(command("tessel_sidecar_status", status_command, state<TesselSidecarState>("state")));
  registry.add(
      command("reset_context_adapter", reset_adapter_command, state<TesselSidecarState>("state"), app_param()));
  registry.add(command("ingest_content", ingest_content_command, arg<IngestPayload>("payload"),
                       state<TesselSidecarState>("state"), app_param()));
  registry.add(command("delete_content", delete_content_command, arg<std::string>("tesselDocId"),
                       state<TesselSidecarState>("state"), app_param()));
}

}  // namespace kestrin
