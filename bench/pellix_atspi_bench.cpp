// Nodes read per second over AT-SPI: the reader's walk of the focused window
// of a GTK window with about 2,000 accessible elements, on a private test
// desktop (Xvfb, session bus, accessibility bus).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "atspi_window.hpp"
#include "pellix/context.hpp"
#include "platform/accessibility.hpp"
#include "platform/mod.hpp"
#include "support/log.hpp"

namespace {

// Labels in the window; with the window's own elements the tree holds about
// 2,000 nodes (counted and reported below).
constexpr int kRows = 1990;

std::size_t count_nodes(platform::ax::Desktop& d, const platform::ax::Element& e) {
  std::size_t n = 1;
  auto kids = d.attribute(e, "AXChildren");
  if (kids && std::holds_alternative<std::vector<platform::ax::Element>>(*kids))
    for (const auto& k : std::get<std::vector<platform::ax::Element>>(*kids)) n += count_nodes(d, k);
  return n;
}

// One desktop for the whole run: the AT-SPI client binds to the first bus it
// meets, so the benchmark's repeated calls share it.
struct Fixture {
  std::unique_ptr<platform::testing::DesktopSession> session;
  std::unique_ptr<platform::Child> window;
  std::unique_ptr<platform::ax::Desktop> desktop;
  std::optional<platform::ax::Element> app;
  std::size_t nodes = 0;
  std::string error;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture;
    support::log::configure(support::log::Stream::err, support::log::Level::error);
    auto session = platform::testing::DesktopSession::start();
    if (!session) return (out->error = session.error(), out);
    out->session = std::move(*session);
    auto window = pellix::testing::open_window(
        *out->session, {"--app-id", "org.example.Figures", "--prgname", "figures", "--title", "Figures", "--text",
                        "Summary", "--rows", std::to_string(kRows)});
    if (!window) return (out->error = window.error(), out);
    out->window = std::move(*window);
    for (const auto& [name, value] : out->session->env()) ::setenv(name.c_str(), value.c_str(), 1);
    auto desktop = platform::ax::open_atspi_desktop();
    if (!desktop) return (out->error = desktop.error(), out);
    out->desktop = std::move(*desktop);
    pellix::SystemClock clock;
    pellix::Context ctx{*out->desktop, clock};
    auto app = pellix::ax::get_app_by_bundle_id(ctx, "org.example.Figures", std::chrono::seconds(10));
    if (!app) return (out->error = app.error().display(), out);
    out->app = *app;
    auto focused = out->desktop->attribute(*app, "AXFocusedWindow");
    if (!focused) return (out->error = "no focused window", out);
    out->desktop->begin_walk();
    out->nodes = count_nodes(*out->desktop, std::get<platform::ax::Element>(*focused));
    return out;
  }();
  return *f;
}

void BM_AtspiWindowWalk(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  pellix::SystemClock clock;
  pellix::Context ctx{*f.desktop, clock};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto content = pellix::ax::extract_from_element(ctx, *f.app);
    if (!content) {
      state.SkipWithError(content.error().display().c_str());
      return;
    }
    bytes = content->content.size();
    benchmark::DoNotOptimize(content);
  }
  state.counters["nodes"] = static_cast<double>(f.nodes);
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.nodes));
}
// The walk waits on another process: wall time is what it costs.
BENCHMARK(BM_AtspiWindowWalk)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
