// Reading store rows by column name: 10,000 conversations listed with the
// workspace list query and mapped by name, as the conversation list command
// reads them.
//
//   BM_ListConversations      the store's listing (column indexes read once
//                             per statement)
//   BM_ListReadingNamesEveryRow  reference: the same rows with the column
//                             names read again for every row (what one
//                             next_row call per row costs)
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "store/db/access.hpp"
#include "store/db/chat_repo.hpp"
#include "store/db/schema.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace {

namespace sq = support::sqlite;
using namespace store::db;

constexpr int kConversations = 10'000;

struct Fixture {
  sq::Database db;
  support::Uuid workspace = support::Uuid::v4();
  bool ready = false;

  Fixture() {
    auto opened = sq::Database::open(":memory:", sq::open_flags::read_write | sq::open_flags::create);
    if (!opened) return;
    db = std::move(*opened);
    if (!setup_schema(db)) return;
    const support::Uuid owner = support::Uuid::v4();
    if (!db.exec("BEGIN")) return;
    for (int i = 0; i < kConversations; ++i) {
      store::Conversation c;
      c.id = support::Uuid::v4();
      c.workspace_id = workspace;
      c.owner_user_id = owner;
      c.title = "Conversation " + std::to_string(i);
      c.access_policy.viewers = {owner};
      c.created_at = support::UtcTime::from_unix(1'700'000'000 + i);
      c.updated_at = c.created_at;
      if (!store::insert_conversation(db, c)) return;
    }
    ready = db.exec("COMMIT").has_value();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

store::StoreResult<Statement> list_statement(Fixture& f) {
  auto stmt = prepare(f.db, store::kWorkspaceConversationsSql);
  if (!stmt) return stmt;
  if (auto b = bind_all(*stmt, {sql_uuid(f.workspace), sql_int(kConversations), sql_int(0)}); !b) {
    return std::unexpected(b.error());
  }
  return stmt;
}

void BM_ListConversations(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) {
    state.SkipWithError("cannot build the conversations");
    return;
  }
  for (auto _ : state) {
    auto stmt = list_statement(f);
    if (!stmt) {
      state.SkipWithError(stmt.error().display().c_str());
      return;
    }
    auto rows = collect_rows(*stmt, store::conversation_from_row);
    if (!rows || rows->size() != kConversations) {
      state.SkipWithError("listing failed");
      return;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kConversations);
}
BENCHMARK(BM_ListConversations)->Unit(benchmark::kMillisecond);

void BM_ListReadingNamesEveryRow(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) {
    state.SkipWithError("cannot build the conversations");
    return;
  }
  for (auto _ : state) {
    auto stmt = list_statement(f);
    if (!stmt) {
      state.SkipWithError(stmt.error().display().c_str());
      return;
    }
    auto rows = collect_rows(*stmt, [](const Statement& row) {
      const ColumnIndexes columns(row);
      return store::conversation_from_row(Row(row, columns));
    });
    if (!rows || rows->size() != kConversations) {
      state.SkipWithError("listing failed");
      return;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kConversations);
}
BENCHMARK(BM_ListReadingNamesEveryRow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
