// build_context for a conversation of 200 stored turns whose two retrievals
// each return 10 chunks from a scripted retrieval service on a unix socket:
// the whole command body (decay, session, turn loading, the three phases,
// the retrieval records in the store, the sticky marking and the records).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "kestrin/dcm/commands.hpp"
#include "kestrin/runtime/assets.hpp"
#include "kestrin/runtime/config.hpp"
#include "store/db/access.hpp"
#include "support/log.hpp"
#include "tessel_sidecar/scripted_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrin;

std::string ten_hits(const support::Uuid& conversation) {
  std::string list;
  for (int i = 0; i < 10; ++i) {
    if (!list.empty()) list += ",";
    // Half from this conversation (auto-included), half general (proposed).
    const std::string source =
        i % 2 == 0 ? "conversation:" + conversation.to_string() : "notes-" + std::to_string(i) + ".md";
    list += fmt::format(R"({{"text":"Retrieved passage number {} about the quarterly harbour plans and their budget.",)"
                        R"("score":0.{},"source_type":"other","source":"{}","index":{}}})",
                        i, 9 - i % 5, source, i);
  }
  return testing::http_reply(200, R"({"results":[)" + list + R"(],"count":10,"latency_ms":1.5})");
}

void BM_BuildContext200Turns10Chunks(benchmark::State& bench) {
  testing::TempDir dir;
  const support::Uuid conversation = support::Uuid::v4();
  const std::string reply = ten_hits(conversation);
  testing::ScriptedService service(dir.path() / "tessel.sock", [&](const testing::SeenRequest&) { return reply; });
  auto pool_built = store::DatabasePool::build(dir.path() / "conversations.db");
  if (!pool_built || !service.ok()) {
    bench.SkipWithError("setup failed");
    return;
  }
  auto pool = std::make_shared<store::DatabasePool>(std::move(*pool_built));
  {
    auto conn = pool->get_connection();
    auto& db = conn->db();
    (void)db.exec("BEGIN");
    (void)db.exec(fmt::format("INSERT INTO conversations (id, workspace_id, owner_user_id) VALUES ('{}', 'w', 'u')",
                              conversation));
    for (int i = 0; i < 200; ++i) {
      const auto turn = support::Uuid::v4();
      (void)store::db::execute(
          db,
          "INSERT INTO conversation_turns (id, node_type, payload, path, depth) VALUES (?1, 'turn', ?2, "
          "json_array(?1), ?3)",
          {store::db::sql_uuid(turn),
           store::db::sql_text(
               fmt::format(R"({{"type":"turn","data":{{"user":{{"text":"Question {} about the harbour plans?"}},)"
                           R"("assistant":{{"text":"Answer {} with the details of the plan and its budget."}}}}}})",
                           i, i)),
           store::db::sql_int(i)});
      (void)store::db::execute(db, "INSERT INTO conversation_turn_links (conversation_id, turn_id) VALUES (?1, ?2)",
                               {store::db::sql_uuid(conversation), store::db::sql_uuid(turn)});
    }
    (void)db.exec("COMMIT");
  }

  static const AssetTable no_assets{};
  auto context = app_context(no_assets, BuildSettings{"https://api.kestrin.example", "", ""});
  Builder builder;
  builder.runtime_threads(4);
  auto app = builder.build(std::move(*context));
  if (!app) {
    bench.SkipWithError("app failed");
    return;
  }
  auto sidecar = std::make_shared<TesselSidecarState>();
  register_context_manager(app->handle(), pool,
                           std::make_shared<TesselSidecarClient>((dir.path() / "tessel.sock").string()), sidecar);
  auto dcm = app->handle().state<DcmState>();
  auto mark = asio::co_spawn(
      app->handle().runtime()->blocking_executor(),
      [](std::shared_ptr<TesselSidecarState> s) -> Task<int> {
        auto guard = co_await s->is_running->lock();
        *guard = true;
        co_return 0;
      }(sidecar),
      asio::use_future);
  mark.get();

  // The trace lines go to a sink, not the terminal.
  auto sink = std::make_shared<support::log::MemorySink>();
  support::log::ScopedSink quiet(support::log::Stream::out, sink);
  for (auto _ : bench) {
    BuildContextArgs args{conversation.to_string(),
                          support::Uuid::v4().to_string(),
                          "What is the latest budget for the harbour plans?",
                          true,
                          std::nullopt,
                          std::nullopt,
                          std::nullopt};
    auto done = asio::co_spawn(app->handle().runtime()->blocking_executor(), build_context(dcm, std::move(args)),
                               asio::use_future);
    auto result = done.get();
    if (!result || result->history.empty()) {
      bench.SkipWithError("build failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BuildContext200Turns10Chunks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
