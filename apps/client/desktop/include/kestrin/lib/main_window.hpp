#pragma once
// The main window's event handler. When the window gains the focus, every
// listener hears "main_window_focused" (the ingestion loop flushes the
// capture queue on it), the floating widget is told to collapse and to stop
// hovering, and the retrieval service is warmed up in the background, so
// that the user's next question finds it running. Other events of the
// window are left to the shell.

#include <memory>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/window.hpp"
#include "kestrin/tessel_sidecar/sidecar_state.hpp"

namespace kestrin {

void on_main_window_event(const AppHandle& app, const std::shared_ptr<TesselSidecarState>& sidecar,
                          const WindowEvent& event);

// Installs the handler on the window "main"; without that window, nothing.
// The handler lives as long as the window.
void install_main_window_handler(const AppHandle& app, const std::shared_ptr<TesselSidecarState>& sidecar);

}  // namespace kestrin
