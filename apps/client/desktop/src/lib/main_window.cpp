#include "kestrin/lib/main_window.hpp"

#include "kestrin/runtime/log.hpp"
#include "kestrin/tessel_sidecar/manager.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace {
namespace log = support::log;
}  // namespace

void on_main_window_event(const AppHandle& app, const std::shared_ptr<TesselSidecarState>& sidecar,
                          const WindowEvent& event) {
  if (event.kind != WindowEventKind::Focused || !event.focused) return;
  log::write(kestrin::channel::widget_collapse, "Main window Focused(true) fired");
  app.emit("main_window_focused", "null");
  app.emit("widget-collapse", "null");
  if (app.get_window("widget")) {
    app.emit_to("widget", "widget-hover", "false");
    log::write(kestrin::channel::widget_collapse, "Emitted widget-hover:false directly to widget window");
  }
  if (sidecar) warm_start_sidecar(app, sidecar);
}

void install_main_window_handler(const AppHandle& app, const std::shared_ptr<TesselSidecarState>& sidecar) {
  auto main = app.get_window("main");
  if (!main) return;
  main->on_window_event([app, sidecar](const WindowEvent& event) { on_main_window_event(app, sidecar, event); });
}

}  // namespace kestrin
