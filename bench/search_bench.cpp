// Full-text search through the shell's entry on a real database file holding
// 100,000 complete turns: a term every turn holds (the hit list is cut at the
// limit), a term 100 turns hold (all of them linked to the conversation), a phrase, and the same search within
// one conversation.

#include <benchmark/benchmark.h>

#include <string>

#include "command_bench_support.hpp"
#include "kestrin/conversation/commands/store_groups.hpp"

namespace {

namespace json = support::json;

constexpr std::int64_t kStoredTurns = 100'000;
constexpr const char* kConversation = "00000000-0000-4000-8000-000000000000";

// Complete turns, indexed by the store's trigger as they are inserted; every
// fifth one linked to the one conversation. "topicN" is held by 100 turns.
void fill(support::sqlite::Database& db) {
  if (!db.exec(std::string("INSERT INTO conversations (id, workspace_id, owner_user_id) VALUES ('") + kConversation +
               "', '00000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000002')"))
    std::abort();
  bench_support::insert_turns(
      db, kStoredTurns,
      "'{\"type\":\"turn\",\"data\":{\"user\":{\"text\":\"question ' || i || ' about kestrels and topic' || "
      "(i % 1000) || '\"},\"assistant\":{\"text\":\"answer ' || i || ' on falcons hovering in the wind\"}}}'");
  if (!db.exec(std::string("INSERT INTO conversation_turn_links (conversation_id, turn_id, added_at) SELECT '") +
               kConversation + "', id, created_at FROM conversation_turns WHERE rowid % 5 = 0"))
    std::abort();
}

bench_support::CommandBench& bench() {
  static bench_support::CommandBench b({&kestrin::register_search_commands}, fill);
  return b;
}

const char* const kQueries[] = {"kestrels", "topic415", "\"falcons hovering\" AND topic7"};

void BM_SearchTurns(benchmark::State& state) {
  const json::Value args(json::Object{{"query", json::Value(kQueries[state.range(0)])}});
  bench();  // the 100,000 turns are stored before the clock runs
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
  bench();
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
