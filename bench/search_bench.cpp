// Full-text search through the shell's entry on a real database file holding
// 100,000 complete turns: a term every turn holds (the hit list is cut at the
// limit), a term 100 turns hold (all of them linked to the conversation), a phrase, and the same search within
// one conversation.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kestrin/commands/store_groups.hpp"
#include "kestrin/lib/assets.hpp"
#include "kestrin/lib/config.hpp"
#include "kestrin/shell/app.hpp"
#include "store/db/access.hpp"
#include "store/db/pool.hpp"

namespace {

using namespace kestrin;
namespace json = support::json;

constexpr std::int64_t kStoredTurns = 100'000;
constexpr const char* kConversation = "00000000-0000-4000-8000-000000000000";

struct Bench {
  std::filesystem::path dir;
  std::shared_ptr<store::DatabasePool> pool;
  std::optional<App> app;

  Bench() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto built = store::DatabasePool::build(dir / "conversations.db");
    if (!built) std::abort();
    pool = std::make_shared<store::DatabasePool>(std::move(*built));
    fill();

    auto registry = std::make_shared<CommandRegistry>();
    register_search_commands(*registry);
    static const AssetTable no_assets{};
    auto context = app_context(no_assets, BuildSettings{"https://api.kestrin.example", "", ""});
    Builder builder;
    builder.manage(pool).invoke_handler(Dispatcher(registry));
    app.emplace(std::move(*builder.build(std::move(*context))));
  }
  ~Bench() {
    app.reset();
    pool.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Complete turns, indexed by the store's trigger as they are inserted; every
  // fifth one linked to the one conversation. "topicN" is held by 100 turns.
  void fill() {
    auto conn = pool->get_connection();
    if (!conn) std::abort();
    auto& db = conn->db();
    const bool done =
        db.exec("BEGIN").has_value() &&
        db.exec(std::string("INSERT INTO conversations (id, workspace_id, owner_user_id) VALUES ('") + kConversation +
                "', '00000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000002')")
            .has_value() &&
        store::db::execute(
            db,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
            "INSERT INTO conversation_turns (id, parent_id, node_type, payload, policy_snapshot, path, root_id, depth, "
            "status, version, schema_version, context_refs, ruleset_refs, attachment_refs, is_important, created_at) "
            "SELECT printf('%08x-0000-4000-8000-%012x', i, i), NULL, 'turn', "
            "'{\"type\":\"turn\",\"data\":{\"user\":{\"text\":\"question ' || i || ' about kestrels and topic' || "
            "(i % 1000) || '\"},\"assistant\":{\"text\":\"answer ' || i || ' on falcons hovering in the wind\"}}}', "
            "'{\"turn\":0,\"token_count\":0}', json_array(printf('%08x-0000-4000-8000-%012x', i, i)), NULL, 0, "
            "'complete', 0, 2, '[]', '[]', '[]', 0, '2024-01-01T00:00:00+00:00' FROM n",
            {store::db::sql_int(kStoredTurns)})
            .has_value() &&
        db.exec(std::string("INSERT INTO conversation_turn_links (conversation_id, turn_id, added_at) SELECT '") +
                kConversation + "', id, created_at FROM conversation_turns WHERE rowid % 5 = 0")
            .has_value() &&
        db.exec("COMMIT").has_value();
    if (!done) std::abort();
  }

  // One call, waited for; the answer's JSON text.
  std::string call(const char* command, json::Value args) {
    std::atomic<bool> ready{false};
    InvokeResponse answer;
    Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.reply = Reply([&](InvokeResponse r) {
      answer = std::move(r);
      ready.store(true, std::memory_order_release);
      ready.notify_one();
    });
    app->handle().invoke(std::move(inv));
    ready.wait(false, std::memory_order_acquire);
    if (!answer.ok) std::abort();
    return answer.json;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

const char* const kQueries[] = {"kestrels", "topic415", "\"falcons hovering\" AND topic7"};

void BM_SearchTurns(benchmark::State& state) {
  const json::Value args(json::Object{{"query", json::Value(kQueries[state.range(0)])}});
  std::size_t records = 0;
  for (auto _ : state) {
    const std::string answer = bench().call("search_turns", args);
    records = json::parse(answer)->if_array()->size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetLabel(kQueries[state.range(0)]);
  state.counters["records"] = static_cast<double>(records);
  state.counters["stored_turns"] = static_cast<double>(kStoredTurns);
}
BENCHMARK(BM_SearchTurns)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SearchTurnsInConversation(benchmark::State& state) {
  const json::Value args(
      json::Object{{"convId", json::Value(kConversation)}, {"query", json::Value(kQueries[state.range(0)])}});
  std::size_t records = 0;
  for (auto _ : state) {
    const std::string answer = bench().call("search_turns_in_conversation", args);
    records = json::parse(answer)->if_array()->size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetLabel(kQueries[state.range(0)]);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_SearchTurnsInConversation)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
