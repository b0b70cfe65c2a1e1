// Store-backed commands through the shell's entry on a real database file:
// storing a prompt and its answer (turn_create followed by
// turn_update_payload, as the chat does for every exchange), on an empty
// store and on one already holding 100,000 turns.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kestrin/commands/conversation_commands.hpp"
#include "kestrin/lib/assets.hpp"
#include "kestrin/lib/config.hpp"
#include "kestrin/shell/app.hpp"
#include "store/db/access.hpp"

namespace {

using namespace kestrin;
namespace json = support::json;

struct Bench {
  std::filesystem::path dir;
  std::shared_ptr<store::DatabasePool> pool;
  std::optional<App> app;

  explicit Bench(std::int64_t stored_turns) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto built = store::DatabasePool::build(dir / "conversations.db");
    if (!built) std::abort();
    pool = std::make_shared<store::DatabasePool>(std::move(*built));
    if (stored_turns > 0) fill(stored_turns);

    auto registry = std::make_shared<CommandRegistry>();
    register_conversation_commands(*registry);
    register_turn_commands(*registry);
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

  // Complete turns with searchable text, linked to one conversation.
  void fill(std::int64_t count) {
    auto conn = pool->get_connection();
    if (!conn) std::abort();
    auto& db = conn->db();
    const bool done =
        db.exec("BEGIN").has_value() &&
        db.exec("INSERT INTO conversations (id, workspace_id, owner_user_id, status, access_policy, branch_level, "
                "created_at, updated_at) VALUES ('00000000-0000-4000-8000-000000000000', "
                "'00000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000002', 'active', "
                "'{\"viewers\":[],\"public\":false,\"shared_with_groups\":[]}', 0, '2024-01-01T00:00:00+00:00', "
                "'2024-01-01T00:00:00+00:00')")
            .has_value() &&
        store::db::execute(
            db,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
            "INSERT INTO conversation_turns (id, parent_id, node_type, payload, policy_snapshot, path, root_id, depth, "
            "status, version, schema_version, context_refs, ruleset_refs, attachment_refs, is_important, created_at) "
            "SELECT printf('%08x-0000-4000-8000-%012x', i, i), NULL, 'turn', "
            "'{\"type\":\"turn\",\"data\":{\"user\":{\"text\":\"question ' || i || ' about kestrels\"},"
            "\"assistant\":{\"text\":\"answer ' || i || ' on falcons and hawks\"}}}', "
            "'{\"turn\":0,\"token_count\":0}', json_array(printf('%08x-0000-4000-8000-%012x', i, i)), NULL, 0, "
            "'complete', 0, 2, '[]', '[]', '[]', 0, '2024-01-01T00:00:00+00:00' FROM n",
            {store::db::sql_int(count)})
            .has_value() &&
        db.exec("INSERT INTO conversation_turn_links (conversation_id, turn_id, added_at) "
                "SELECT '00000000-0000-4000-8000-000000000000', id, created_at FROM conversation_turns")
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

std::string id_of(const std::string& record) { return *json::parse(record)->find("id")->if_string(); }

// One exchange per iteration: the prompt stored as a new turn under the
// previous one, then the answer written into it.
void BM_TurnCreateAndUpdatePayload(benchmark::State& state) {
  Bench bench(state.range(0));
  const std::string conv = id_of(bench.call(
      "conv_create", *json::parse(R"({"workspaceId":"00000000-0000-4000-8000-000000000001",)"
                                  R"("ownerId":"00000000-0000-4000-8000-000000000002"})")));
  const std::string payload =
      R"({"type":"turn","data":{"user":{"text":"How fast can a kestrel hover?"},)"
      R"("assistant":{"text":"A kestrel holds its place in the wind by flying into it at the wind's own speed."}}})";
  json::Value parent(nullptr);
  for (auto _ : state) {
    const std::string turn = id_of(bench.call(
        "turn_create", json::Value(json::Object{{"convId", json::Value(conv)},
                                                {"parentTurnId", parent},
                                                {"userText", json::Value("How fast can a kestrel hover?")}})));
    benchmark::DoNotOptimize(bench.call(
        "turn_update_payload", json::Value(json::Object{{"id", json::Value(turn)}, {"payload", json::Value(payload)}})));
    parent = json::Value(turn);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stored_turns"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TurnCreateAndUpdatePayload)->Arg(0)->Arg(100'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
