// From a launch of the real program to its first answered command: the
// driver starts `kestrin` on a private virtual display and the page calls
// conv_list as soon as it can; the time covers the process start, the
// windows, the setup hook (content key, store, preferences) and the call.
// Cold: no application data folder (the store is created with its schema);
// warm: the folder of the previous launch.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/testing/desktop_session.hpp"
#include "shell/webdriver_client.hpp"

namespace {

using namespace kestrin::testing;

struct Desktop {
  std::unique_ptr<platform::testing::TestHome> home = std::make_unique<platform::testing::TestHome>();
  std::unique_ptr<platform::testing::Xvfb> xvfb;
  std::unique_ptr<platform::Child> driver;
  unsigned short port = 0;
};

Desktop& desktop() {
  static Desktop d = [] {
    Desktop made;
    auto xvfb = platform::testing::Xvfb::start(made.home->env(), "1600x1000x24");
    if (!xvfb) throw std::runtime_error(xvfb.error());
    made.xvfb = std::move(*xvfb);
    made.port = free_port();
    platform::ChildOptions options;
    options.program = kDriver;
    options.args = {"--port=" + std::to_string(made.port)};
    options.env = made.home->env();
    options.env.emplace_back("DISPLAY", made.xvfb->display());
    options.unset_env = kOutsideSession;
    options.stdout_mode = platform::StreamMode::null;
    options.stderr_mode = platform::StreamMode::null;
    auto started = platform::Child::start(options);
    if (!started) throw std::runtime_error(started.error().message());
    made.driver = std::move(*started);
    if (!wait_for_driver(made.port)) throw std::runtime_error("WebKitWebDriver did not answer");
    return made;
  }();
  return d;
}

void launch_to_first_answer(benchmark::State& state, bool cold) {
  if (!std::filesystem::exists(kDriver)) {
    state.SkipWithError("WebKitWebDriver is missing");
    return;
  }
  auto& d = desktop();
  const auto data = d.home->data() / "com.kestrin.desktop";
  for (auto _ : state) {
    if (cold) std::filesystem::remove_all(data);
    const auto start = std::chrono::steady_clock::now();
    auto session = open_session(d.port, KESTRIN_EXECUTABLE, {"--automation"});
    if (!session) {
      state.SkipWithError(session.error().c_str());
      return;
    }
    auto answer = run_script(
        d.port, *session, "async",
        invoke_source("conv_list", "{workspaceId: '00000000-0000-0000-0000-000000000001', limit: 1, offset: 0}"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string answered = answer ? support::json::to_string(*answer) : answer.error();
    if (!answered.starts_with("{\"resolved\":")) {
      state.SkipWithError(answered.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    request(d.port, boost::beast::http::verb::delete_, *session);
    // The next launch must not find this one still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void BM_LaunchToFirstAnswerCold(benchmark::State& state) {
  launch_to_first_answer(state, true);
}
void BM_LaunchToFirstAnswerWarm(benchmark::State& state) {
  launch_to_first_answer(state, false);
}

BENCHMARK(BM_LaunchToFirstAnswerCold)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchToFirstAnswerWarm)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
