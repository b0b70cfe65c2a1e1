#pragma once
// A shell whose dispatcher knows the conversation, branch, turn and
// turn-state commands, over a real database file in a fresh temporary
// folder. Commands are called by name with JSON arguments, through the
// shell's own entry, and their answers read back as JSON.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"
#include "kestrin/conversation/commands/conversation_commands.hpp"
#include "store/db/access.hpp"
#include "store/db/pool.hpp"

namespace kestrin::testing {

// A command's failure as the user interface receives it.
struct Failure {
  std::string code;
  std::string message;
  std::optional<support::json::Value> details;
  std::string json;  // the whole error text
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrin-commands-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store::PoolSettings settings;
    settings.max_size = pool_size();
    settings.connection_timeout = std::chrono::milliseconds(pool_timeout_ms());
    auto pool = store::DatabasePool::build(dir_ / "conversations.db", settings);
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_ = std::make_shared<store::DatabasePool>(std::move(*pool));

    auto registry = std::make_shared<CommandRegistry>();
    register_conversation_commands(*registry);
    register_branch_commands(*registry);
    register_turn_commands(*registry);
    register_turn_state_commands(*registry);
    Builder builder;
    builder.manage(pool_).runtime_threads(2).invoke_handler(Dispatcher(registry));
    auto built = builder.build(test_context());
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
  }

  void TearDown() override {
    app_.reset();
    pool_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  virtual std::size_t pool_size() const { return 4; }
  virtual int pool_timeout_ms() const { return 10'000; }

  InvokeResponse run(std::string_view command, std::string_view arguments) {
    return await(call(app_->handle(), std::string(command), args(arguments)));
  }

  // The answer of a command expected to succeed, parsed.
  support::json::Value ok(std::string_view command, std::string_view arguments) {
    const auto r = run(command, arguments);
    EXPECT_TRUE(r.ok) << command << " " << arguments << " -> " << r.json;
    auto v = support::json::parse(r.json);
    EXPECT_TRUE(v.has_value()) << r.json;
    return v ? std::move(*v) : support::json::Value();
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
    if (const auto* c = inner->find("code")) if (c->is_string()) f.code = *c->if_string();
    if (const auto* m = inner->find("message")) if (m->is_string()) f.message = *m->if_string();
    if (const auto* d = inner->find("details")) f.details = *d;
    return f;
  }

  // --- shortcuts --------------------------------------------------------------------

  static constexpr std::string_view kWorkspace = "11111111-1111-4111-8111-111111111111";
  static constexpr std::string_view kOwner = "22222222-2222-4222-8222-222222222222";

  std::string new_conversation(std::string_view title_json = "null") {
    auto v = ok("conv_create", fmt::format(R"({{"workspaceId":"{}","ownerId":"{}","title":{}}})", kWorkspace, kOwner,
                                           title_json));
    return text(v, "id");
  }

  std::string new_turn(std::string_view conv, std::optional<std::string> parent = std::nullopt,
                       std::string_view user_text = "hi") {
    auto v = ok("turn_create", fmt::format(R"({{"convId":"{}","parentTurnId":{},"userText":"{}"}})", conv,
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
    ok("turn_update_status", fmt::format(R"({{"id":"{}","status":"{}"}})", turn, status));
  }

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

  std::filesystem::path dir_;
  std::shared_ptr<store::DatabasePool> pool_;
  std::optional<App> app_;
};

}  // namespace kestrin::testing
