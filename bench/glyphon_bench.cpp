// The screen text recognizer on a private Xvfb of 1920x1080: a GTK window
// filling the display with lines of text is captured and recognised with
// Tesseract, in process (capture + recognition) and through the real program
// as the capture router runs it (`glyphon --window-id <id> --json`).
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "glyphon/ocr_engine.hpp"
#include "platform/child_process.hpp"
#include "platform/testing/desktop_session.hpp"
#include "platform/window_server.hpp"

namespace {

constexpr const char* kLine = "The quick brown fox jumps over 12 lazy dogs while the recognizer reads the screen.";

struct Desktop {
  std::unique_ptr<platform::testing::DesktopSession> session;
  std::unique_ptr<platform::testing::GtkTestWindow> window;
  std::unique_ptr<platform::WindowServer> server;

  Desktop() {
    auto started = platform::testing::DesktopSession::start({.accessibility = false, .screen = "1920x1080x24"});
    if (!started) return;
    session = std::move(*started);
    std::string text;
    for (int i = 0; i < 60; ++i) text += std::to_string(i + 1) + ". " + kLine + "\n";
    auto opened = platform::testing::GtkTestWindow::open(*session, {.title = "Full HD text", .text = text});
    if (!opened) return;
    window = std::move(*opened);
    // The window fills the display.
    xcb_connection_t* c = xcb_connect(session->display().c_str(), nullptr);
    const std::uint32_t geometry[] = {0, 0, 1920, 1080};
    xcb_configure_window(c, static_cast<xcb_window_t>(window->window_id()),
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         geometry);
    xcb_flush(c);
    xcb_disconnect(c);
    auto ws = platform::open_x11_window_server(session->display());
    if (!ws) return;
    server = std::move(*ws);
    // Wait until the toolkit has drawn the new size.
    for (int i = 0; i < 600; ++i) {
      auto image = server->window_image(window->window_id());
      if (image && image->width == 1920 && image->height == 1080) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_CaptureAndRecognise1080pWindow(benchmark::State& state) {
  auto& d = desktop();
  if (!d.server) {
    state.SkipWithError("no test desktop");
    return;
  }
  glyphon::OCREngine engine;
  std::size_t blocks = 0;
  for (auto _ : state) {
    auto image = d.server->window_image(d.window->window_id());
    if (!image || image->width != 1920 || image->height != 1080) {
      state.SkipWithError(
          image ? ("the window is " + std::to_string(image->width) + "x" + std::to_string(image->height)).c_str()
                : "no image");
      break;
    }
    auto result = engine.extract_text(std::make_shared<const platform::Image>(std::move(*image)));
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    blocks = result->blocks.size();
  }
  state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_CaptureAndRecognise1080pWindow)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ProgramWindowIdJson1080p(benchmark::State& state) {
  auto& d = desktop();
  if (!d.server) {
    state.SkipWithError("no test desktop");
    return;
  }
  platform::ChildOptions options;
  options.program = GLYPHON_BINARY;
  options.args = {"--window-id", std::to_string(d.window->window_id()), "--json"};
  options.env = d.session->env();
  for (auto _ : state) {
    auto run = platform::run_child(options);
    if (!run || !run->status.success() || run->out.find("\"text\"") == std::string::npos) {
      state.SkipWithError("the program gave no result");
      break;
    }
  }
}
BENCHMARK(BM_ProgramWindowIdJson1080p)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
