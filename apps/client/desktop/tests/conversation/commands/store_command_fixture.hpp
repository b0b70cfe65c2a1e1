#pragma once
// The one fixture of the conversation-command tests. Calls the commands the
// way a page does: through the shell's invoke entry and a dispatcher of every
// conversation command, with JSON arguments, on a real database file in a
// private temporary folder. Records come from the commands themselves or are
// seeded over a pooled connection.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/apps/commands.hpp"
#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/conversation/commands/conversation_commands.hpp"
#include "kestrin/conversation/commands/store_groups.hpp"
#include "store/db/access.hpp"
#include "store/db/pool.hpp"
#include "support/json.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/uuid.hpp"
#include "test_support.hpp"

namespace kestrin::testing {

using support::testing::TempDir;

// A turn payload the full-text index reads: user text and, optionally, the
// assistant's text.
inline std::string turn_payload(std::string_view user, std::optional<std::string_view> assistant = std::nullopt) {
  std::string s = R"({"type":"turn","data":{"user":{"text":")" + std::string(user) + R"("})";
  if (assistant) s += R"(,"assistant":{"text":")" + std::string(*assistant) + R"("})";
  s += "}}";
  return s;
}

// A text member of a JSON object ("" when absent or not text).
inline std::string text_of(const support::json::Value& object, std::string_view key) {
  const auto* member = object.find(key);
  const auto* text = member ? member->if_string() : nullptr;
  return text ? *text : std::string();
}

// A registry of every command group of the conversation commands.
inline std::shared_ptr<const CommandRegistry> conversation_registry() {
  auto r = std::make_shared<CommandRegistry>();
  register_conversation_commands(*r);
  register_branch_commands(*r);
  register_turn_commands(*r);
  register_turn_state_commands(*r);
  register_turn_link_commands(*r);
  register_search_commands(*r);
  register_rule_library_commands(*r);
  register_settings_commands(*r);
  register_file_cache_commands(*r);
  register_exclusion_commands(*r);
  register_apps_commands(*r);
  register_identity_commands(*r);
  register_maintenance_commands(*r);
  return r;
}

// A command's failure as the user interface receives it.
struct Failure {
  std::string code;
  std::string message;
  std::optional<support::json::Value> details;
  std::string json;  // the whole error text
};

class StoreCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::PoolSettings settings;
    settings.max_size = pool_size();
    settings.connection_timeout = std::chrono::milliseconds(pool_timeout_ms());
    auto pool = store::DatabasePool::build(folder_.path() / "conversations.db", settings);
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_ = std::make_shared<store::DatabasePool>(std::move(*pool));
    Builder builder;
    builder.manage(pool_).runtime_threads(8).invoke_handler(Dispatcher(conversation_registry()));
    auto built = builder.build(test_context());
    ASSERT_TRUE(built.has_value());
    app_.emplace(std::move(*built));
  }
  void TearDown() override { app_.reset(); }

  virtual std::size_t pool_size() const { return 4; }
  virtual int pool_timeout_ms() const { return 3000; }

  // The command's answer: resolved with its JSON, or rejected with its text.
  InvokeResponse run(std::string_view name, std::string_view arguments = "{}") {
    return await(call(app_->handle(), std::string(name), args(arguments)));
  }
  // Starts every call at once, then waits for all answers (in call order).
  std::vector<InvokeResponse> run_together(const std::vector<std::pair<std::string, std::string>>& calls) {
    std::vector<std::future<InvokeResponse>> pending;
    for (const auto& [name, arguments] : calls) pending.push_back(call(app_->handle(), name, args(arguments)));
    std::vector<InvokeResponse> out;
    for (auto& f : pending) out.push_back(await(std::move(f)));
    return out;
  }
  // The JSON of a command that must succeed.
  std::string ok(std::string_view name, std::string_view arguments = "{}") {
    auto r = run(name, arguments);
    EXPECT_TRUE(r.ok) << name << " " << arguments << ": " << r.json;
    last_text_ = r.json;
    return r.json;
  }
  support::json::Value ok_value(std::string_view name, std::string_view arguments = "{}") {
    auto v = support::json::parse(ok(name, arguments));
    EXPECT_TRUE(v.has_value());
    return v ? std::move(*v) : support::json::Value();
  }
  // The rejection a CommandError gives: its JSON text sent as a JSON string.
  static InvokeResponse failed(CommandErrorCode code, std::string message) {
    return rejected(command_error_to_json(command_error(code, std::move(message))));
  }

  // The CommandError of a command expected to fail.
  Failure fail(std::string_view command, std::string_view arguments) {
    const auto r = run(command, arguments);
    EXPECT_FALSE(r.ok) << command << " " << arguments << " -> " << r.json;
    Failure f;
    auto outer = support::json::parse(r.json);
    if (!outer || !outer->is_string()) {
      ADD_FAILURE() << "not a JSON string: " << r.json;
      return f;
    }
    f.json = *outer->if_string();
    auto inner = support::json::parse(f.json);
    if (!inner || !inner->is_object()) {
      ADD_FAILURE() << "not an error object: " << f.json;
      return f;
    }
    if (const auto* c = inner->find("code"))
      if (c->is_string()) f.code = *c->if_string();
    if (const auto* m = inner->find("message"))
      if (m->is_string()) f.message = *m->if_string();
    if (const auto* d = inner->find("details")) f.details = *d;
    return f;
  }

  // --- records made through the commands themselves -------------------------------

  static constexpr std::string_view kWorkspace = "11111111-1111-4111-8111-111111111111";
  static constexpr std::string_view kOwner = "22222222-2222-4222-8222-222222222222";

  std::string new_conversation(std::string_view title_json = "null") {
    auto v = ok_value("conv_create", fmt::format(R"({{"workspaceId":"{}","ownerId":"{}","title":{}}})", kWorkspace,
                                                 kOwner, title_json));
    return text(v, "id");
  }

  std::string new_turn(std::string_view conv, std::optional<std::string> parent = std::nullopt,
                       std::string_view user_text = "hi") {
    auto v = ok_value("turn_create", fmt::format(R"({{"convId":"{}","parentTurnId":{},"userText":"{}"}})", conv,
                                                 parent ? "\"" + *parent + "\"" : std::string("null"), user_text));
    return text(v, "id");
  }

  // A chain of `count` turns, each under the previous one; ids root first.
  std::vector<std::string> chain(std::string_view conv, std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i)
      ids.push_back(new_turn(conv, ids.empty() ? std::nullopt : std::optional<std::string>(ids.back()),
                             fmt::format("turn {}", i)));
    return ids;
  }

  void set_status(std::string_view turn, std::string_view status) {
    ok_value("turn_update_status", fmt::format(R"({{"id":"{}","status":"{}"}})", turn, status));
  }

  // A text member that must be there.
  static std::string text(const support::json::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    if (m == nullptr || !m->is_string()) {
      ADD_FAILURE() << "no text member " << key << " in " << support::json::to_string(v);
      return {};
    }
    return *m->if_string();
  }

  // Ids of the records of an array answer, in order.
  static std::vector<std::string> ids(const support::json::Value& list) {
    std::vector<std::string> out;
    if (const auto* a = list.if_array())
      for (const auto& e : *a) out.push_back(text(e, "id"));
    return out;
  }

  // --- rows seeded and read over a pooled connection -------------------------------

  // A single value of a SQL query on the test's own connection.
  std::string scalar(std::string_view sql) {
    auto conn = pool_->get_connection();
    EXPECT_TRUE(conn.has_value());
    auto stmt = conn->db().prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    auto more = stmt->step();
    EXPECT_TRUE(more.has_value() && *more) << sql;
    if (stmt->column_type(0) == support::sqlite::StorageClass::Null) return "NULL";
    if (stmt->column_type(0) == support::sqlite::StorageClass::Integer) {
      auto i = stmt->column_int64(0);
      return i ? std::to_string(*i) : std::string("?");
    }
    auto t = stmt->column_text(0);
    return t ? *t : std::string("?");
  }

  void exec(std::string_view sql, std::initializer_list<store::db::SqlValue> params = {}) {
    auto conn = pool_->get_connection();
    ASSERT_TRUE(conn.has_value());
    auto r = store::db::execute(conn->db(), sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().display() << "\n" << sql;
  }
  std::int64_t count(std::string_view sql, std::initializer_list<store::db::SqlValue> params = {}) {
    auto conn = pool_->get_connection();
    if (!conn) throw std::runtime_error(conn.error().display());
    auto stmt = store::db::prepare(conn->db(), sql);
    if (!stmt) throw std::runtime_error(stmt.error().display());
    if (auto b = store::db::bind_all(*stmt, params); !b) throw std::runtime_error(b.error().display());
    auto row = store::db::next_row(*stmt, [](const store::db::Statement& s) { return store::db::i64_at(s, 0); });
    if (!row || !*row) throw std::runtime_error("no row");
    return **row;
  }

  support::Uuid add_conversation() {
    const auto id = support::Uuid::v4();
    exec("INSERT INTO conversations (id, workspace_id, owner_user_id) VALUES (?1, ?2, ?2)",
         {store::db::sql_uuid(id), store::db::sql_text("00000000-0000-4000-8000-000000000001")});
    return id;
  }

  // A turn as turn_create writes it: the path keeps the last 10 ids down to
  // the turn itself, and root_id names the root once the path no longer
  // starts there.
  struct Seeded {
    support::Uuid id;
    std::vector<support::Uuid> path;
    std::optional<support::Uuid> root_id;
    std::uint32_t depth = 0;
  };
  Seeded add_turn(const std::optional<Seeded>& parent, std::string payload = turn_payload("hello"),
                  std::string_view status = "complete") {
    Seeded t{support::Uuid::v4(), {}, std::nullopt, 0};
    if (parent) {
      t.path = parent->path;
      t.depth = parent->depth + 1;
      t.root_id = parent->root_id;
    }
    t.path.push_back(t.id);
    if (t.path.size() > 10) {
      if (!t.root_id) t.root_id = t.path.front();
      t.path.erase(t.path.begin(), t.path.end() - 10);
    }
    std::string path = "[";
    for (std::size_t i = 0; i < t.path.size(); ++i) path += (i ? ",\"" : "\"") + t.path[i].to_string() + "\"";
    path += "]";
    using namespace store::db;
    exec(
        "INSERT INTO conversation_turns (id, parent_id, node_type, payload, policy_snapshot, path, root_id, depth, "
        "status) VALUES (?1, ?2, 'turn', ?3, '{}', ?4, ?5, ?6, ?7)",
        {sql_uuid(t.id), parent ? sql_uuid(parent->id) : SqlValue(nullptr), sql_text(payload), sql_text(path),
         sql_optional_uuid(t.root_id), sql_int(t.depth), sql_text(status)});
    return t;
  }
  std::vector<Seeded> add_chain(std::size_t n) {
    std::vector<Seeded> chain;
    for (std::size_t i = 0; i < n; ++i)
      chain.push_back(add_turn(chain.empty() ? std::nullopt : std::optional<Seeded>(chain.back()),
                               turn_payload("step " + std::to_string(i))));
    return chain;
  }
  void link(const support::Uuid& conv, const support::Uuid& turn) {
    exec("INSERT INTO conversation_turn_links (conversation_id, turn_id, added_at) VALUES (?1, ?2, ?3)",
         {store::db::sql_uuid(conv), store::db::sql_uuid(turn), store::db::sql_text("2024-01-01T00:00:00+00:00")});
  }

  // The pool's text when no connection came free in time.
  static constexpr std::string_view kPoolTimeout = "Connection pool error: timed out waiting for connection";
  // Lends out every connection of the pool, so that the next command waits
  // out the check-out time and fails.
  std::vector<store::PooledConnection> exhaust_pool() {
    std::vector<store::PooledConnection> held;
    for (std::size_t i = 0; i < pool_->settings().max_size; ++i) {
      auto c = pool_->get_connection();
      if (!c) break;
      held.push_back(std::move(*c));
    }
    return held;
  }

  TempDir folder_;
  std::string last_text_;  // the JSON text of the last successful `ok`
  std::shared_ptr<store::DatabasePool> pool_;
  std::optional<App> app_;
};

}  // namespace kestrin::testing
