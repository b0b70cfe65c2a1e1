#include "kestrin/runtime/event_plugin.hpp"

#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/runtime/registry_plugin.hpp"

namespace kestrin {

namespace {

namespace json = support::json;

std::string payload_text(const std::optional<json::Value>& payload) {
  return payload ? json::to_string(*payload) : std::string("null");
}

class EventPlugin final : public RegistryPlugin {
 public:
  EventPlugin() {
    registry_.add(command(
        "listen",
        [](std::string event, AppHandle app, Caller caller) -> std::expected<EventId, std::string> {
          return app.events().listen_page(caller.window, std::move(event));
        },
        arg<std::string>("event"), app_param(), caller_param()));
    registry_.add(command(
        "unlisten",
        [](std::string, EventId id, AppHandle app, Caller caller) -> std::expected<void, std::string> {
          app.events().unlisten_page(caller.window, id);
          return {};
        },
        arg<std::string>("event"), arg<EventId>("eventId"), app_param(), caller_param()));
    registry_.add(command(
        "emit",
        [](std::string event, std::optional<json::Value> payload, AppHandle app) -> std::expected<void, std::string> {
          app.emit(event, payload_text(payload));
          return {};
        },
        arg<std::string>("event"), arg<std::optional<json::Value>>("payload"), app_param()));
    registry_.add(command(
        "emit_to",
        [](std::string target, std::string event, std::optional<json::Value> payload,
           AppHandle app) -> std::expected<void, std::string> {
          app.emit_to(target, event, payload_text(payload));
          return {};
        },
        arg<std::string>("target"), arg<std::string>("event"), arg<std::optional<json::Value>>("payload"),
        app_param()));
  }

  [[nodiscard]] std::string_view name() const override { return "event"; }
};

}  // namespace

std::shared_ptr<Plugin> make_event_plugin() {
  return std::make_shared<EventPlugin>();
}

}  // namespace kestrin
