// Shared helpers of the store tests: a private temporary folder per test and
// a prepared connection on a real database file in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/access.hpp"
#include "store/db/schema.hpp"
#include "support/log.hpp"
#include "support/sqlite.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/uuid.hpp"

namespace store_test {

namespace sq = support::sqlite;

using support::testing::TempDir;

inline sq::Database open_raw(const std::filesystem::path& file) {
  auto db = sq::Database::open(file, sq::open_flags::read_write | sq::open_flags::create | sq::open_flags::uri);
  if (!db) throw std::runtime_error("open failed: " + db.error().message);
  return std::move(*db);
}

// A connection on conversations.db in a fresh folder, prepared as the pool
// prepares its connections.
class StoreDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "conversations.db";
    db_ = open_raw(file_);
    auto r = store::db::setup_schema(db_);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  sq::Database reopen() {
    auto db = open_raw(file_);
    auto r = store::db::setup_schema(db);
    if (!r) throw std::runtime_error(r.error().message);
    return db;
  }

  void exec(std::string_view sql) {
    auto r = db_.exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << sql;
  }

  // First column of the first row as an integer.
  std::int64_t scalar(std::string_view sql) {
    auto stmt = db_.prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error().message);
    auto row = stmt->step();
    if (!row || !*row) throw std::runtime_error("no row for " + std::string(sql));
    return stmt->column_int64(0).value();
  }

  std::optional<std::string> text(std::string_view sql) {
    auto stmt = db_.prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error().message);
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    if (stmt->column_type(0) == sq::StorageClass::Null) return std::nullopt;
    return stmt->column_text(0).value();
  }

  TempDir dir_;
  std::filesystem::path file_;
  sq::Database db_;
};

// A turn payload whose user and assistant texts the full-text index reads.
inline std::string turn_payload(std::string_view user, std::optional<std::string_view> assistant = std::nullopt) {
  std::string s = R"({"type":"turn","data":{"user":{"text":")" + std::string(user) + R"("})";
  if (assistant) s += R"(,"assistant":{"text":")" + std::string(*assistant) + R"("})";
  s += "}}";
  return s;
}

struct TurnRow {
  support::Uuid id = support::Uuid::v4();
  std::string status = "complete";
  std::string node_type = "turn";
  std::string payload = turn_payload("hello");
  std::optional<support::Uuid> parent_id;
  std::optional<support::Uuid> root_id;
  std::int64_t depth = 0;
  std::string path = "[]";
  std::string policy_snapshot = "{}";
  std::optional<std::string> created_at;
};

inline void insert_turn(sq::Database& db, const TurnRow& t) {
  using namespace store::db;
  auto r = execute(db,
                   "INSERT INTO conversation_turns (id, parent_id, node_type, payload, policy_snapshot, path, "
                   "root_id, depth, status, created_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, COALESCE(?10, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))",
                   {sql_uuid(t.id), sql_optional_uuid(t.parent_id), sql_text(t.node_type), sql_text(t.payload),
                    sql_text(t.policy_snapshot), sql_text(t.path), sql_optional_uuid(t.root_id), sql_int(t.depth),
                    sql_text(t.status), sql_optional_text(t.created_at)});
  if (!r) throw std::runtime_error(r.error().display());
}

inline void insert_conversation_row(sq::Database& db, const support::Uuid& id,
                                    std::optional<support::Uuid> parent = std::nullopt) {
  using namespace store::db;
  auto r = execute(db,
                   "INSERT INTO conversations (id, workspace_id, owner_user_id, parent_chat_id) "
                   "VALUES (?1, '00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-000000000001', ?2)",
                   {sql_uuid(id), sql_optional_uuid(parent)});
  if (!r) throw std::runtime_error(r.error().display());
}

inline void link(sq::Database& db, const support::Uuid& conversation, const support::Uuid& turn) {
  using namespace store::db;
  auto r = execute(db, "INSERT INTO conversation_turn_links (conversation_id, turn_id) VALUES (?1, ?2)",
                   {sql_uuid(conversation), sql_uuid(turn)});
  if (!r) throw std::runtime_error(r.error().display());
}

// Captures what is written to standard error while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : sink_(std::make_shared<support::log::MemorySink>()), scope_(support::log::Stream::err, sink_) {}
  [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  std::shared_ptr<support::log::MemorySink> sink_;
  support::log::ScopedSink scope_;
};

}  // namespace store_test
