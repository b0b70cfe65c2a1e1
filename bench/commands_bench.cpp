// Store-backed commands through the shell's entry on a real database file:
// storing a prompt and its answer (turn_create followed by
// turn_update_payload, as the chat does for every exchange), on an empty
// store and on one already holding 100,000 turns.

#include <benchmark/benchmark.h>

#include <string>

#include "command_bench_support.hpp"
#include "kestrin/conversation/commands/conversation_commands.hpp"

namespace {

namespace json = support::json;

// Complete turns with searchable text, linked to one conversation.
void fill(support::sqlite::Database& db, std::int64_t count) {
  const bool done =
      db.exec(
            "INSERT INTO conversations (id, workspace_id, owner_user_id, status, access_policy, branch_level, "
            "created_at, updated_at) VALUES ('00000000-0000-4000-8000-000000000000', "
            "'00000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000002', 'active', "
            "'{\"viewers\":[],\"public\":false,\"shared_with_groups\":[]}', 0, '2024-01-01T00:00:00+00:00', "
            "'2024-01-01T00:00:00+00:00')")
          .has_value();
  if (!done) std::abort();
  bench_support::insert_turns(
      db, count,
      "'{\"type\":\"turn\",\"data\":{\"user\":{\"text\":\"question ' || i || ' about kestrels\"},"
      "\"assistant\":{\"text\":\"answer ' || i || ' on falcons and hawks\"}}}'");
  if (!db.exec("INSERT INTO conversation_turn_links (conversation_id, turn_id, added_at) "
               "SELECT '00000000-0000-4000-8000-000000000000', id, created_at FROM conversation_turns"))
    std::abort();
}

std::string id_of(const std::string& record) {
  return *json::parse(record)->find("id")->if_string();
}

// One exchange per iteration: the prompt stored as a new turn under the
// previous one, then the answer written into it.
void BM_TurnCreateAndUpdatePayload(benchmark::State& state) {
  const std::int64_t stored = state.range(0);
  bench_support::CommandBench bench({&kestrin::register_conversation_commands, &kestrin::register_turn_commands},
                                    [stored](support::sqlite::Database& db) {
                                      if (stored > 0) fill(db, stored);
                                    });
  const std::string conv =
      id_of(bench.call("conv_create", *json::parse(R"({"workspaceId":"00000000-0000-4000-8000-000000000001",)"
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
    benchmark::DoNotOptimize(
        bench.call("turn_update_payload",
                   json::Value(json::Object{{"id", json::Value(turn)}, {"payload", json::Value(payload)}})));
    parent = json::Value(turn);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stored_turns"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TurnCreateAndUpdatePayload)->Arg(0)->Arg(100'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
