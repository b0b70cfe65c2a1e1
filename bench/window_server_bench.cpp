// The window server on X11 against a private Xvfb: one refresh of the window
// list as the capture router makes it every tick, and the image of a window
// of 1920x1080 as the recognizer takes it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/testing/desktop_session.hpp"
#include "platform/window_server.hpp"
#include "x11_test_client.hpp"

namespace {

struct Desktop {
  std::unique_ptr<platform::testing::Xvfb> xvfb;
  std::unique_ptr<platform::WindowServer> server;
  std::unique_ptr<platform::testing::Client> client;

  Desktop() {
    auto started = platform::testing::Xvfb::start({}, "2560x1440x24");
    if (!started) return;
    xvfb = std::move(*started);
    auto opened = platform::open_x11_window_server(xvfb->display());
    if (!opened) return;
    server = std::move(*opened);
    client = std::make_unique<platform::testing::Client>(xvfb->display());
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_WindowListRefresh(benchmark::State& state) {
  auto& d = desktop();
  if (!d.server) {
    state.SkipWithError("no Xvfb");
    return;
  }
  // A desktop of this many application windows, half of them in frames.
  const auto count = static_cast<int>(state.range(0));
  std::vector<xcb_window_t> made;
  for (int i = 0; i < count; ++i) {
    platform::testing::WindowSpec spec{.x = static_cast<std::int16_t>(20 * i),
                                       .y = static_cast<std::int16_t>(10 * i),
                                       .width = 800,
                                       .height = 600,
                                       .title = "Document " + std::to_string(i),
                                       .wm_class = "App" + std::to_string(i % 5),
                                       .map = i % 2 == 0};
    const auto w = d.client->make(spec);
    made.push_back(i % 2 == 0 ? w : d.client->frame(w, spec.x, spec.y, 4, 24, 808, 628));
  }
  for (auto _ : state) {
    auto list = d.server->windows();
    if (!list || list->size() != static_cast<std::size_t>(count)) {
      state.SkipWithError("unexpected window list");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  for (const auto w : made) d.client->destroy(w);
}
BENCHMARK(BM_WindowListRefresh)->Arg(10)->Arg(40)->Unit(benchmark::kMicrosecond);

void BM_WindowImage1080p(benchmark::State& state) {
  auto& d = desktop();
  if (!d.server) {
    state.SkipWithError("no Xvfb");
    return;
  }
  const auto w = d.client->make(
      platform::testing::WindowSpec{.x = 100, .y = 100, .width = 1920, .height = 1080, .title = "Full HD"});
  d.client->paint(w, 1920, 1080);
  for (auto _ : state) {
    auto image = d.server->window_image(w);
    if (!image || image->width != 1920 || image->height != 1080) {
      state.SkipWithError("no image");
      break;
    }
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080 * 4);
  d.client->destroy(w);
}
BENCHMARK(BM_WindowImage1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
