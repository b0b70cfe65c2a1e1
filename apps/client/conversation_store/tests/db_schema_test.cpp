// The schema as SQLite keeps it, the set-up's tolerance of existing objects,
// the triggers of the full-text tables and the foreign-key actions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <map>

#include "db_test_support.hpp"

namespace {

using namespace store_test;
using support::Uuid;

class SchemaTest : public StoreDbTest {
 protected:
  std::map<std::string, std::string> master() {
    std::map<std::string, std::string> out;
    auto stmt = db_.prepare("SELECT type || ':' || name, COALESCE(sql, '') FROM sqlite_master");
    while (*stmt->step()) out[*stmt->column_text(0)] = *stmt->column_text(1);
    return out;
  }
  std::string sql_of(std::string_view name) {
    return text(fmt::format("SELECT sql FROM sqlite_master WHERE name = '{}'", name)).value_or("<none>");
  }
};

TEST_F(SchemaTest, NewFileHasEveryObject) {
  // Ordinary tables, leaving out SQLite's own and the full-text shadow tables.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' "
                   "AND name NOT LIKE '%_fts_%' AND name NOT LIKE 'sqlite_%'"),
            26);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 50);
  // The eight full-text triggers plus the one that follows deleted turns.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 9);
  EXPECT_EQ(scalar("PRAGMA user_version"), 0);
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar("PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(scalar("PRAGMA busy_timeout"), 5000);
}

TEST_F(SchemaTest, DefinitionsReadBackExactly) {
  EXPECT_EQ(sql_of("conversations"), R"(CREATE TABLE conversations (
    id TEXT PRIMARY KEY NOT NULL,
    workspace_id TEXT NOT NULL,
    owner_user_id TEXT NOT NULL,
    title TEXT,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'archived', 'deleted')),
    access_policy TEXT NOT NULL DEFAULT '{}',
    parent_chat_id TEXT REFERENCES conversations(id) ON DELETE SET NULL,
    branch_level INTEGER NOT NULL DEFAULT 0 CHECK (branch_level >= 0 AND branch_level <= 2),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
))");
  EXPECT_EQ(sql_of("conversation_turn_links"), R"(CREATE TABLE conversation_turn_links (
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    turn_id TEXT NOT NULL REFERENCES conversation_turns(id) ON DELETE CASCADE,
    added_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (conversation_id, turn_id)
))");
  EXPECT_EQ(
      sql_of("idx_conv_context_window_sticky"),
      "CREATE INDEX idx_conv_context_window_sticky ON conversation_context_window(is_sticky) WHERE is_sticky = 1");
  EXPECT_EQ(sql_of("idx_ingestion_queue_priority"),
            "CREATE INDEX idx_ingestion_queue_priority ON ingestion_queue(priority DESC, queued_at ASC)");
  EXPECT_EQ(sql_of("idx_pending_content_retry"),
            "CREATE INDEX idx_pending_content_retry ON pending_content(next_retry_at)");
  EXPECT_EQ(sql_of("conversation_turns_fts"),
            "CREATE VIRTUAL TABLE conversation_turns_fts USING fts5(content, tokenize='porter')");
  EXPECT_EQ(sql_of("conversation_turns_fts_au"),
            R"(CREATE TRIGGER conversation_turns_fts_au AFTER UPDATE ON conversation_turns
WHEN new.status IN ('complete', 'streaming') AND old.status IN ('complete', 'streaming', 'awaiting_response') AND new.payload != old.payload AND new.node_type = 'turn'
BEGIN
    DELETE FROM conversation_turns_fts WHERE rowid = old.rowid;
    INSERT INTO conversation_turns_fts(rowid, content)
    VALUES (new.rowid, COALESCE(json_extract(new.payload, '$.data.user.text'), '') || ' ' || COALESCE(json_extract(new.payload, '$.data.assistant.text'), ''));
END)");
  EXPECT_EQ(sql_of("rule_libraries_fts_hard_delete"),
            R"(CREATE TRIGGER rule_libraries_fts_hard_delete AFTER DELETE ON rule_libraries
BEGIN
    DELETE FROM rule_libraries_fts WHERE rowid = old.rowid;
END)");
}

TEST_F(SchemaTest, ColumnDefaultsAndChecks) {
  exec("INSERT INTO conversations (id, workspace_id, owner_user_id) VALUES ('c', 'w', 'o')");
  EXPECT_EQ(text("SELECT status || access_policy || branch_level FROM conversations"), "active{}0");
  // Column defaults write milliseconds and a final Z.
  const auto created = text("SELECT created_at FROM conversations").value();
  EXPECT_EQ(created.size(), 24u) << created;
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_EQ(created[10], 'T');

  for (std::string_view bad : {
           "INSERT INTO conversations (id, workspace_id, owner_user_id, branch_level) VALUES ('x', 'w', 'o', 3)",
           "INSERT INTO conversations (id, workspace_id, owner_user_id, status) VALUES ('x', 'w', 'o', 'Active')",
           "INSERT INTO conversation_turns (id, node_type, payload) VALUES ('t', 'Turn', '{}')",
           "INSERT INTO conversation_turns (id, node_type, payload, status) VALUES ('t', 'turn', '{}', 'done')",
           "INSERT INTO file_attachments (id, owner_type, owner_id, storage_path) VALUES ('a', 'chat', 'o', 'p')",
           "INSERT INTO conversation_turns (id, node_type, payload, parent_id) VALUES ('t', 'turn', '{}', 'nope')",
       }) {
    EXPECT_FALSE(db_.exec(bad).has_value()) << bad;
  }
}

TEST_F(SchemaTest, SetUpAgainChangesNothing) {
  const auto before = master();
  {
    auto second = reopen();  // a second connection while the first is open
    auto third = reopen();
  }
  EXPECT_EQ(master(), before);
}

TEST_F(SchemaTest, OldPendingContentGainsRetryColumns) {
  // A file from before the retry columns existed.
  exec("DROP TABLE pending_content");
  exec(R"(CREATE TABLE pending_content (
    id TEXT PRIMARY KEY NOT NULL,
    source_id TEXT NOT NULL REFERENCES content_sources(id) ON DELETE CASCADE,
    content_hash TEXT NOT NULL,
    content TEXT NOT NULL,
    title TEXT, author TEXT, channel TEXT, app_name TEXT, bundle_id TEXT,
    source_url TEXT NOT NULL,
    source_type TEXT NOT NULL,
    content_size INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE(content_hash)))");
  exec("INSERT INTO content_sources (id, source_type) VALUES ('s', 'url')");
  exec(
      "INSERT INTO pending_content (id, source_id, content_hash, content, source_url, source_type, content_size) "
      "VALUES ('p', 's', 'h', 'c', 'u', 'chrome', 1)");
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_pending_content_retry'"), 0);

  db_ = reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('pending_content') "
                   "WHERE name IN ('retry_count', 'next_retry_at', 'last_error')"),
            3);
  EXPECT_EQ(scalar("SELECT retry_count FROM pending_content WHERE id = 'p'"), 0);
  EXPECT_EQ(scalar("SELECT next_retry_at IS NULL AND last_error IS NULL FROM pending_content"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_pending_content_retry'"), 1);
}

TEST_F(SchemaTest, FileThatIsNoDatabaseFailsTheSetUp) {
  const auto junk = dir_.path() / "junk.db";
  {
    std::FILE* f = std::fopen(junk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string bytes(4096, 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto db = open_raw(junk);
  auto r = store::db::setup_schema(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "file is not a database");
}

// --- the turn triggers ---------------------------------------------------------------

class TurnTriggerTest : public StoreDbTest {
 protected:
  std::optional<std::string> indexed(const Uuid& id) {
    return text(
        fmt::format("SELECT f.content FROM conversation_turns_fts f JOIN conversation_turns t "
                    "ON t.rowid = f.rowid WHERE t.id = '{}'",
                    id));
  }
  void update(const Uuid& id, std::string_view status, const std::string& payload) {
    auto r = store::db::execute(db_, "UPDATE conversation_turns SET status = ?1, payload = ?2 WHERE id = ?3",
                                {store::db::sql_text(status), store::db::sql_text(payload), store::db::sql_uuid(id)});
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::int64_t fts_rows() { return scalar("SELECT COUNT(*) FROM conversation_turns_fts"); }
};

TEST_F(TurnTriggerTest, InsertIndexesOnlyCompleteOrStreamingTurns) {
  struct Case {
    const char* status;
    const char* node_type;
    bool indexed;
  };
  for (const Case& c :
       {Case{"complete", "turn", true}, Case{"streaming", "turn", true}, Case{"awaiting_response", "turn", false},
        Case{"failed", "turn", false}, Case{"incomplete", "turn", false}, Case{"complete", "system", false},
        Case{"streaming", "system", false}}) {
    TurnRow t;
    t.status = c.status;
    t.node_type = c.node_type;
    t.payload = turn_payload("user words", "assistant words");
    insert_turn(db_, t);
    EXPECT_EQ(indexed(t.id).has_value(), c.indexed) << c.status << " " << c.node_type;
    if (c.indexed) {
      EXPECT_EQ(indexed(t.id), "user words assistant words");
    }
  }
}

TEST_F(TurnTriggerTest, MissingTextsAreIndexedAsEmpty) {
  TurnRow t;
  t.payload = R"({"type":"turn","data":{"assistant":{"text":"only answer"}}})";
  insert_turn(db_, t);
  EXPECT_EQ(indexed(t.id), " only answer");
}

TEST_F(TurnTriggerTest, AwaitingTurnIsIndexedWhenItsPayloadChanges) {
  TurnRow t;
  t.status = "awaiting_response";
  t.payload = turn_payload("question");
  insert_turn(db_, t);
  ASSERT_FALSE(indexed(t.id));

  update(t.id, "streaming", t.payload);  // payload unchanged: stays unindexed
  EXPECT_FALSE(indexed(t.id));

  update(t.id, "streaming", turn_payload("question", "partial"));
  EXPECT_EQ(indexed(t.id), "question partial");
  update(t.id, "streaming", turn_payload("question", "partial answer"));
  EXPECT_EQ(indexed(t.id), "question partial answer");
  EXPECT_EQ(fts_rows(), 1);
  update(t.id, "complete", turn_payload("question", "whole answer"));
  EXPECT_EQ(indexed(t.id), "question whole answer");
}

TEST_F(TurnTriggerTest, FailingTurnLosesItsRowForGood) {
  for (const char* lost : {"failed", "incomplete"}) {
    TurnRow t;
    t.payload = turn_payload("words");
    insert_turn(db_, t);
    ASSERT_TRUE(indexed(t.id));
    update(t.id, lost, t.payload);
    EXPECT_FALSE(indexed(t.id)) << lost;
    // Back to complete: the triggers do not index it again.
    update(t.id, "complete", turn_payload("other words"));
    EXPECT_FALSE(indexed(t.id)) << lost;
  }
  EXPECT_EQ(fts_rows(), 0);
}

TEST_F(TurnTriggerTest, SystemNodeIsNeverIndexed) {
  TurnRow t;
  t.node_type = "system";
  t.status = "awaiting_response";
  insert_turn(db_, t);
  update(t.id, "complete", turn_payload("changed"));
  EXPECT_EQ(fts_rows(), 0);
}

TEST_F(TurnTriggerTest, DeletedTurnTakesItsRowAlong) {
  TurnRow old_turn;
  old_turn.payload = turn_payload("secret words");
  insert_turn(db_, old_turn);
  const auto rowid = scalar(fmt::format("SELECT rowid FROM conversation_turns WHERE id = '{}'", old_turn.id));
  exec(fmt::format("DELETE FROM conversation_turns WHERE id = '{}'", old_turn.id));
  EXPECT_EQ(fts_rows(), 0);

  // SQLite hands the freed rowid to the next turn; it must not inherit the text.
  TurnRow next;
  next.status = "awaiting_response";
  next.payload = turn_payload("fresh");
  insert_turn(db_, next);
  ASSERT_EQ(scalar(fmt::format("SELECT rowid FROM conversation_turns WHERE id = '{}'", next.id)), rowid);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turns_fts WHERE conversation_turns_fts MATCH 'secret'"), 0);

  // An indexed insert under a freed rowid succeeds.
  exec(fmt::format("DELETE FROM conversation_turns WHERE id = '{}'", next.id));
  TurnRow again;
  again.payload = turn_payload("again");
  insert_turn(db_, again);
  EXPECT_EQ(indexed(again.id), "again ");

  // Clearing every turn clears the index too.
  exec("DELETE FROM conversation_turns");
  EXPECT_EQ(fts_rows(), 0);
}

TEST_F(TurnTriggerTest, LeftoverSweepRemovesRowsLeftByDeletedTurns) {
  // A file written before deleted turns took their rows along.
  exec("DROP TRIGGER conversation_turns_fts_hard_delete");
  TurnRow gone, kept;
  gone.payload = turn_payload("gone");
  kept.payload = turn_payload("kept");
  insert_turn(db_, gone);
  insert_turn(db_, kept);
  exec(fmt::format("DELETE FROM conversation_turns WHERE id = '{}'", gone.id));
  ASSERT_EQ(fts_rows(), 2);

  db_ = reopen();
  EXPECT_EQ(fts_rows(), 2);  // the set-up of a connection leaves them: a scan of the whole index
  store::db::remove_leftover_turn_text(db_);
  EXPECT_EQ(fts_rows(), 1);
  EXPECT_EQ(indexed(kept.id), "kept ");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'conversation_turns_fts_hard_delete'"), 1);
}

// --- the rule library triggers -----------------------------------------------------------

class RuleTriggerTest : public StoreDbTest {
 protected:
  std::optional<std::string> indexed(std::string_view id) {
    return text(
        fmt::format("SELECT f.content FROM rule_libraries_fts f JOIN rule_libraries r "
                    "ON r.rowid = f.rowid WHERE r.id = '{}'",
                    id));
  }
};

TEST_F(RuleTriggerTest, StatusAndTextChanges) {
  exec("INSERT INTO rule_libraries (id, workspace_id, owner_user_id, name) VALUES ('r', 'w', 'o', 'Style')");
  EXPECT_EQ(indexed("r"), "Style ");
  exec(
      "INSERT INTO rule_libraries (id, workspace_id, owner_user_id, name, status) "
      "VALUES ('a', 'w', 'o', 'Hidden', 'archived')");
  EXPECT_FALSE(indexed("a"));

  // A description set where there was none is a comparison with NULL: no re-index.
  exec("UPDATE rule_libraries SET description = 'concise' WHERE id = 'r'");
  EXPECT_EQ(indexed("r"), "Style ");
  exec("UPDATE rule_libraries SET name = 'Tone' WHERE id = 'r'");
  EXPECT_EQ(indexed("r"), "Tone concise");
  exec("UPDATE rule_libraries SET description = NULL WHERE id = 'r'");
  EXPECT_EQ(indexed("r"), "Tone concise");

  for (const char* off : {"archived", "deleted"}) {
    exec(fmt::format("UPDATE rule_libraries SET status = '{}' WHERE id = 'r'", off));
    EXPECT_FALSE(indexed("r")) << off;
    exec("UPDATE rule_libraries SET status = 'active' WHERE id = 'r'");
    EXPECT_EQ(indexed("r"), "Tone ") << off;
  }
  exec("UPDATE rule_libraries SET status = 'active' WHERE id = 'a'");
  EXPECT_EQ(indexed("a"), "Hidden ");

  exec("DELETE FROM rule_libraries WHERE id = 'r'");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM rule_libraries_fts"), 1);
}

// --- foreign-key actions -------------------------------------------------------------------

TEST_F(SchemaTest, DeletingAConversation) {
  const Uuid parent = Uuid::v4(), branch = Uuid::v4();
  insert_conversation_row(db_, parent);
  insert_conversation_row(db_, branch, parent);
  TurnRow t;
  insert_turn(db_, t);
  link(db_, parent, t.id);
  link(db_, branch, t.id);
  exec(
      fmt::format("INSERT INTO conversation_context_window (conversation_id, chunk_id, first_included_turn, "
                  "last_included_turn) VALUES ('{}', 'chunk', 1, 1)",
                  parent));
  exec(
      fmt::format("INSERT INTO retrieval_sessions (id, conversation_id, turn_id, query_text, top_k) "
                  "VALUES ('s', '{}', '{}', 'q', 5)",
                  parent, t.id));

  exec(fmt::format("DELETE FROM conversations WHERE id = '{}'", parent));
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM conversation_turn_links WHERE conversation_id = '{}'", parent)),
            0);
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM conversation_turn_links WHERE conversation_id = '{}'", branch)),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_context_window"), 0);
  EXPECT_EQ(scalar("SELECT parent_chat_id IS NULL FROM conversations"), 1);
  EXPECT_EQ(scalar("SELECT conversation_id IS NULL AND turn_id IS NOT NULL FROM retrieval_sessions"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turns"), 1);
}

TEST_F(SchemaTest, DeletingATurn) {
  const Uuid conversation = Uuid::v4();
  insert_conversation_row(db_, conversation);
  TurnRow root, child;
  insert_turn(db_, root);
  child.parent_id = root.id;
  child.root_id = root.id;
  child.depth = 1;
  insert_turn(db_, child);
  link(db_, conversation, root.id);
  exec(fmt::format("INSERT INTO turn_applied_rules (id, turn_id, snapshot_body) VALUES ('ar', '{}', 'b')", root.id));
  exec(fmt::format("INSERT INTO turn_retrieved_chunks (id, turn_id, chunk_content) VALUES ('rc', '{}', 'c')", root.id));
  exec(fmt::format("INSERT INTO turn_context_refs (id, turn_id, chunk_id) VALUES ('cr', '{}', 'k')", root.id));
  exec(fmt::format("INSERT INTO retrieval_sessions (id, turn_id, query_text, top_k) VALUES ('s', '{}', 'q', 5)",
                   root.id));

  exec(fmt::format("DELETE FROM conversation_turns WHERE id = '{}'", root.id));
  EXPECT_EQ(scalar("SELECT parent_id IS NULL AND root_id IS NULL FROM conversation_turns"), 1);
  for (const char* table :
       {"conversation_turn_links", "turn_applied_rules", "turn_retrieved_chunks", "turn_context_refs"}) {
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  }
  EXPECT_EQ(scalar("SELECT turn_id IS NULL FROM retrieval_sessions"), 1);
}

TEST_F(SchemaTest, DeletingASourceOrAttachment) {
  exec("INSERT INTO content_sources (id, source_type) VALUES ('s', 'url')");
  exec("INSERT INTO ingestion_queue (id, source_id) VALUES ('j', 's')");
  exec(
      "INSERT INTO pending_content (id, source_id, content_hash, content, source_url, source_type, content_size) "
      "VALUES ('p', 's', 'h', 'c', 'u', 'chrome', 1)");
  const Uuid conversation = Uuid::v4();
  insert_conversation_row(db_, conversation);
  exec(
      fmt::format("INSERT INTO conversation_context_window (conversation_id, chunk_id, source_id, "
                  "first_included_turn, last_included_turn) VALUES ('{}', 'chunk', 's', 1, 1)",
                  conversation));
  exec("DELETE FROM content_sources WHERE id = 's'");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingestion_queue"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_content"), 0);
  EXPECT_EQ(scalar("SELECT source_id IS NULL FROM conversation_context_window"), 1);

  exec("INSERT INTO file_attachments (id, owner_type, owner_id, storage_path) VALUES ('a', 'turn', 't', 'p')");
  exec("INSERT INTO file_upload_cache (id, attachment_id, provider, provider_file_id) VALUES ('u', 'a', 'x', 'f')");
  exec("DELETE FROM file_attachments");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_upload_cache"), 0);
}

}  // namespace
