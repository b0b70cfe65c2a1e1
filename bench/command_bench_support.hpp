#pragma once
// Shared by the command benchmarks: a shell holding chosen command groups over
// a fresh database file in a private folder, a blocking call through the
// shell's entry, and a fast way to store many complete turns.

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/assets.hpp"
#include "kestrin/runtime/config.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "store/db/access.hpp"
#include "store/db/pool.hpp"

namespace bench_support {

class CommandBench {
 public:
  using Registrar = void (*)(kestrin::CommandRegistry&);
  using Filler = std::function<void(support::sqlite::Database&)>;

  // `fill` runs inside one transaction before the shell starts.
  CommandBench(std::initializer_list<Registrar> groups, const Filler& fill = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    auto built = store::DatabasePool::build(dir_ / "conversations.db");
    if (!built) std::abort();
    pool_ = std::make_shared<store::DatabasePool>(std::move(*built));
    if (fill) {
      auto conn = pool_->get_connection();
      if (!conn) std::abort();
      auto& db = conn->db();
      if (!db.exec("BEGIN")) std::abort();
      fill(db);
      if (!db.exec("COMMIT")) std::abort();
    }

    auto registry = std::make_shared<kestrin::CommandRegistry>();
    for (Registrar add : groups) add(*registry);
    static const kestrin::AssetTable no_assets{};
    auto context = kestrin::app_context(no_assets, kestrin::BuildSettings{"https://api.kestrin.example", "", ""});
    kestrin::Builder builder;
    builder.manage(pool_).invoke_handler(kestrin::Dispatcher(registry));
    app_.emplace(std::move(*builder.build(std::move(*context))));
  }
  ~CommandBench() {
    app_.reset();
    pool_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  CommandBench(const CommandBench&) = delete;
  CommandBench& operator=(const CommandBench&) = delete;

  // One call, waited for; the answer's JSON text.
  std::string call(const char* command, support::json::Value args) {
    std::atomic<bool> ready{false};
    kestrin::InvokeResponse answer;
    kestrin::Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.reply = kestrin::Reply([&](kestrin::InvokeResponse r) {
      answer = std::move(r);
      ready.store(true, std::memory_order_release);
      ready.notify_one();
    });
    app_->handle().invoke(std::move(inv));
    ready.wait(false, std::memory_order_acquire);
    if (!answer.ok) std::abort();
    return answer.json;
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<store::DatabasePool> pool_;
  std::optional<kestrin::App> app_;
};

// Stores `count` complete root turns whose payload is the SQL expression
// `payload_sql` of the row number i (the store's trigger indexes their text).
inline void insert_turns(support::sqlite::Database& db, std::int64_t count, std::string_view payload_sql) {
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO conversation_turns (id, parent_id, node_type, payload, policy_snapshot, path, root_id, depth, "
      "status, version, schema_version, context_refs, ruleset_refs, attachment_refs, is_important, created_at) "
      "SELECT printf('%08x-0000-4000-8000-%012x', i, i), NULL, 'turn', " +
      std::string(payload_sql) +
      ", '{\"turn\":0,\"token_count\":0}', json_array(printf('%08x-0000-4000-8000-%012x', i, i)), NULL, 0, "
      "'complete', 0, 2, '[]', '[]', '[]', 0, '2024-01-01T00:00:00+00:00' FROM n";
  if (!store::db::execute(db, sql, {store::db::sql_int(count)})) std::abort();
}

}  // namespace bench_support
