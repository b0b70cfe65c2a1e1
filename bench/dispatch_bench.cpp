// Round trips of named commands through the shell's entry (AppHandle::invoke):
// from the call to its answer, for a command that runs inside the call, one
// that runs as a task on the shared runtime, and a name that is not a command.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/assets.hpp"
#include "kestrin/runtime/config.hpp"
#include "kestrin/runtime/dispatch.hpp"

namespace {

using namespace kestrin;
namespace json = support::json;

App make_app() {
  auto registry = std::make_shared<CommandRegistry>();
  registry->add(command(
      "turn_get",
      [](std::string id) -> std::expected<json::Value, std::string> {
        return json::Value(json::Object{{"id", json::Value(std::move(id))}});
      },
      arg<std::string>("id")));
  registry->add(command(
      "conv_get",
      [](std::string id) -> Task<std::expected<json::Value, std::string>> {
        co_return json::Value(json::Object{{"id", json::Value(std::move(id))}});
      },
      arg<std::string>("id")));
  static const AssetTable no_assets{};
  auto context = app_context(no_assets, BuildSettings{"https://api.kestrin.example", "", ""});
  Builder builder;
  builder.invoke_handler(Dispatcher(registry));
  return std::move(*builder.build(std::move(*context)));
}

const json::Value& call_args() {
  static const json::Value args = *json::parse(R"({"id":"6f1c2a4e-8b3d-4c5e-9f7a-0b1c2d3e4f5a","unused":[1,2,3]})");
  return args;
}

// Sends one call and waits for its answer.
void round_trip(const AppHandle& app, const char* command, std::atomic<bool>& done, bool& ok) {
  done.store(false, std::memory_order_relaxed);
  Invocation inv;
  inv.command = command;
  inv.args = call_args();
  inv.reply = Reply([&](InvokeResponse r) {
    ok = r.ok;
    done.store(true, std::memory_order_release);
    done.notify_one();
  });
  app.invoke(std::move(inv));
  done.wait(false, std::memory_order_acquire);
}

void run_round_trips(benchmark::State& state, const char* command, bool expect_ok) {
  App app = make_app();
  const AppHandle handle = app.handle();
  std::atomic<bool> done{false};
  bool ok = false;
  for (auto _ : state) {
    round_trip(handle, command, done, ok);
    if (ok != expect_ok) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SynchronousCommand(benchmark::State& state) {
  run_round_trips(state, "turn_get", true);
}
void BM_AsynchronousCommand(benchmark::State& state) {
  run_round_trips(state, "conv_get", true);
}
void BM_UnknownCommand(benchmark::State& state) {
  run_round_trips(state, "conv_gett", false);
}

// Many calls in flight at once, as when pages fire several commands together.
void BM_AsynchronousCommandsInFlight(benchmark::State& state) {
  App app = make_app();
  const AppHandle handle = app.handle();
  const auto batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<int> pending{batch};
    for (int i = 0; i < batch; ++i) {
      Invocation inv;
      inv.command = "conv_get";
      inv.args = call_args();
      inv.reply = Reply([&pending](InvokeResponse) {
        if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) pending.notify_one();
      });
      handle.invoke(std::move(inv));
    }
    for (int left = pending.load(std::memory_order_acquire); left != 0; left = pending.load(std::memory_order_acquire))
      pending.wait(left, std::memory_order_acquire);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK(BM_SynchronousCommand);
BENCHMARK(BM_AsynchronousCommand)->UseRealTime();
BENCHMARK(BM_UnknownCommand);
BENCHMARK(BM_AsynchronousCommandsInFlight)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
