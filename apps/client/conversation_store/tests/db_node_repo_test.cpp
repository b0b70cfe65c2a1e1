// Turns and turn links on a real database file: the row mapper, the reads,
// the lineage, the full update and the links.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "db_test_support.hpp"
#include "store/db/node_repo.hpp"

namespace {

using namespace store_test;
using store::CNode;
using store::NodeStatus;
using store::NodeType;
using support::Uuid;

std::string path_of(std::initializer_list<Uuid> ids) {
  std::string s = "[";
  for (const auto& id : ids) s += (s.size() > 1 ? ",\"" : "\"") + id.to_string() + "\"";
  return s + "]";
}

std::vector<Uuid> ids_of(const std::vector<CNode>& nodes) {
  std::vector<Uuid> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

class NodeRepoTest : public StoreDbTest {
 protected:
  void set(const Uuid& id, std::string_view assignment) {
    exec(fmt::format("UPDATE conversation_turns SET {} WHERE id = '{}'", assignment, id));
  }
  store::StoreResult<CNode> read(const Uuid& id) { return store::get_turn(db_, id); }
};

TEST_F(NodeRepoTest, ReadsEveryColumn) {
  TurnRow root;
  root.path = path_of({root.id});
  insert_turn(db_, root);
  TurnRow t;
  t.parent_id = root.id;
  t.depth = 1;
  t.status = "streaming";
  t.payload = turn_payload("question", "answer");
  t.path = path_of({root.id, t.id});
  t.policy_snapshot = R"({"turn":3,"token_count":120,"dynamic_threshold":0.5})";
  t.created_at = "2024-05-01 12:00:00+02:00";
  insert_turn(db_, t);
  set(t.id, "version = 9007199254740993, schema_version = 2, is_important = 5");

  auto node = read(t.id);
  ASSERT_TRUE(node.has_value()) << node.error().display();
  EXPECT_EQ(node->id, t.id);
  EXPECT_EQ(node->parent_id, root.id);
  EXPECT_FALSE(node->root_id.has_value());
  EXPECT_EQ(node->node_type, NodeType::turn);
  EXPECT_EQ(node->status, NodeStatus::streaming);
  EXPECT_EQ(node->depth, 1u);
  EXPECT_EQ(node->version, 9007199254740993ull);
  EXPECT_EQ(node->schema_version, 2u);
  EXPECT_TRUE(node->is_important);
  EXPECT_EQ(std::vector<Uuid>(node->path.begin(), node->path.end()), (std::vector<Uuid>{root.id, t.id}));
  EXPECT_EQ(node->created_at, support::UtcTime::from_unix(1'714'557'600));
  EXPECT_EQ(node->policy_snapshot.turn, 3u);
  EXPECT_EQ(node->policy_snapshot.token_count, 120u);
  const store::TurnPayload* turn = node->payload.turn();
  ASSERT_NE(turn, nullptr);
  EXPECT_EQ(turn->user.text, "question");
  ASSERT_TRUE(turn->assistant.has_value());
  EXPECT_EQ(turn->assistant->text, "answer");
}

TEST_F(NodeRepoTest, MissingTurn) {
  const Uuid id = Uuid::v4();
  auto r = read(id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), fmt::format("Not found: Turn {}", id));
}

TEST_F(NodeRepoTest, AuxiliaryColumnsFallBackWithALogLine) {
  TurnRow t;
  t.status = "failed";  // no full-text row: the payload stays out of the triggers' way
  insert_turn(db_, t);
  struct Case {
    const char* column;
    const char* bad;
  };
  for (const Case& c :
       {Case{"policy_snapshot", "not json"}, Case{"path", R"(["not-a-uuid"])"}, Case{"path", "null"},
        Case{"context_refs", "{}"}, Case{"ruleset_refs", R"([{"id":1}])"}, Case{"attachment_refs", "[] trailing"}}) {
    exec(
        "UPDATE conversation_turns SET policy_snapshot = '{}', path = '[]', context_refs = '[]', "
        "ruleset_refs = '[]', attachment_refs = '[]'");
    exec(fmt::format("UPDATE conversation_turns SET {} = '{}'", c.column, c.bad));
    CapturedStderr err;
    auto node = read(t.id);
    ASSERT_TRUE(node.has_value()) << c.column << ": " << node.error().display();
    EXPECT_EQ(node->policy_snapshot, store::PolicySnapshot{});
    EXPECT_TRUE(node->path.empty());
    EXPECT_TRUE(node->context_refs.empty() && node->ruleset_refs.empty() && node->attachment_refs.empty());
    ASSERT_EQ(err.lines().size(), 1u) << c.column;
    EXPECT_TRUE(err.lines()[0].starts_with(fmt::format("[store] {} of turn {} could not be read", c.column, t.id)))
        << err.lines()[0];
  }
}

TEST_F(NodeRepoTest, UnreadablePayloadFailsTheRowAndItsListing) {
  const Uuid conversation = Uuid::v4();
  insert_conversation_row(db_, conversation);
  TurnRow good, bad;
  good.depth = 0;
  bad.depth = 1;
  bad.status = "awaiting_response";
  bad.payload = "{not json";
  insert_turn(db_, good);
  insert_turn(db_, bad);
  link(db_, conversation, good.id);
  link(db_, conversation, bad.id);

  auto r = read(bad.id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::StoreError::Kind::Database);
  EXPECT_TRUE(r.error().display().starts_with("Database error: Conversion error from type Text at index: 0, "))
      << r.error().display();
  auto list = store::list_conversation_turns(db_, conversation);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().display(), r.error().display());
}

TEST_F(NodeRepoTest, RowsTheNodeReaderRefuses) {
  TurnRow t;
  t.status = "failed";
  insert_turn(db_, t);
  exec("PRAGMA ignore_check_constraints = ON");
  struct Case {
    const char* set;
    const char* display;  // after "Database error: "
  };
  for (const Case& c : {
           Case{"is_important = 4294967296", "Integer 4294967296 out of range at index 14"},
           Case{"depth = 'deep'", "Invalid column type Text at index: 7, name: depth"},
           Case{"depth = -1", "Conversion error from type Text at index: 0, invalid value: integer `-1`"},
           Case{"node_type = 'Turn'", "Conversion error from type Text at index: 0, unknown variant `Turn`"},
           Case{"created_at = '2024-05-01'", "Conversion error from type Text at index: 0, premature end of input"},
       }) {
    exec("SAVEPOINT s");
    set(t.id, c.set);
    auto r = read(t.id);
    ASSERT_FALSE(r.has_value()) << c.set;
    EXPECT_TRUE(r.error().display().starts_with(std::string("Database error: ") + c.display))
        << c.set << ": " << r.error().display();
    exec("ROLLBACK TO s");
    exec("RELEASE s");
  }
}

// root -> a -> b, each path from the root.
class LineageTest : public NodeRepoTest {
 protected:
  void SetUp() override {
    NodeRepoTest::SetUp();
    root_.path = path_of({root_.id});
    a_.parent_id = root_.id;
    a_.depth = 1;
    a_.path = path_of({root_.id, a_.id});
    b_.parent_id = a_.id;
    b_.depth = 2;
    b_.path = path_of({root_.id, a_.id, b_.id});
    // Inserted deepest first, so only the ordering by depth puts them right.
    insert_turn(db_, root_);
    a_.created_at = "2024-01-01T00:00:00Z";
    insert_turn(db_, a_);
    insert_turn(db_, b_);
  }
  TurnRow root_, a_, b_;
};

TEST_F(LineageTest, ByPathInDepthOrder) {
  auto lineage = store::get_turn_lineage(db_, b_.id);
  ASSERT_TRUE(lineage.has_value()) << lineage.error().display();
  EXPECT_EQ(ids_of(*lineage), (std::vector<Uuid>{root_.id, a_.id, b_.id}));

  // A deleted ancestor is simply missing.
  exec(fmt::format("DELETE FROM conversation_turns WHERE id = '{}'", a_.id));
  lineage = store::get_turn_lineage(db_, b_.id);
  ASSERT_TRUE(lineage.has_value());
  EXPECT_EQ(ids_of(*lineage), (std::vector<Uuid>{root_.id, b_.id}));
}

TEST_F(LineageTest, NodeWithoutPathIsAlone) {
  set(b_.id, "path = 'garbage'");
  CapturedStderr quiet;
  auto lineage = store::get_turn_lineage(db_, b_.id);
  ASSERT_TRUE(lineage.has_value());
  EXPECT_EQ(ids_of(*lineage), std::vector<Uuid>{b_.id});
}

TEST_F(LineageTest, ByParentWalkWhenThePathWasCut) {
  // b's path no longer starts at the root: its lineage is read parent by parent.
  set(b_.id, fmt::format("root_id = '{}', path = '{}'", root_.id, path_of({b_.id})));
  auto lineage = store::get_turn_lineage(db_, b_.id);
  ASSERT_TRUE(lineage.has_value()) << lineage.error().display();
  EXPECT_EQ(ids_of(*lineage), (std::vector<Uuid>{root_.id, a_.id, b_.id}));

  // Deleting a sets b's parent (and nothing else) to null: the walk ends at b.
  exec(fmt::format("DELETE FROM conversation_turns WHERE id = '{}'", a_.id));
  lineage = store::get_turn_lineage(db_, b_.id);
  ASSERT_TRUE(lineage.has_value());
  EXPECT_EQ(ids_of(*lineage), std::vector<Uuid>{b_.id});
}

TEST_F(LineageTest, ParentChainThatLoopsIsRefused) {
  set(b_.id, fmt::format("root_id = '{}'", root_.id));
  set(root_.id, fmt::format("parent_id = '{}'", b_.id));  // root -> b -> a -> root
  auto lineage = store::get_turn_lineage(db_, b_.id);
  ASSERT_FALSE(lineage.has_value());
  EXPECT_EQ(lineage.error().display(),
            fmt::format("Invalid operation: path corrupted for {}: parent chain loops back to {}", b_.id, b_.id));
}

TEST_F(LineageTest, MissingNode) {
  const Uuid id = Uuid::v4();
  EXPECT_EQ(store::get_turn_lineage(db_, id).error().display(), fmt::format("Not found: Turn {}", id));
}

TEST_F(NodeRepoTest, ConversationListingOrder) {
  const Uuid conversation = Uuid::v4(), empty = Uuid::v4();
  insert_conversation_row(db_, conversation);
  insert_conversation_row(db_, empty);
  TurnRow deep, late, early;
  deep.depth = 1;
  deep.created_at = "2024-01-01T00:00:00Z";
  late.created_at = "2024-06-01T00:00:00+00:00";
  early.created_at = "2024-05-01T00:00:00Z";
  for (const TurnRow* t : {&deep, &late, &early}) {
    insert_turn(db_, *t);
    link(db_, conversation, t->id);
  }
  auto list = store::list_conversation_turns(db_, conversation);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(ids_of(*list), (std::vector<Uuid>{early.id, late.id, deep.id}));
  EXPECT_TRUE(store::list_conversation_turns(db_, empty).value().empty());
}

TEST_F(NodeRepoTest, UpdateRewritesEveryColumnButIdAndCreation) {
  TurnRow t;
  t.status = "awaiting_response";
  t.payload = turn_payload("question");
  insert_turn(db_, t);
  const Uuid upper = Uuid::v4();
  exec(fmt::format(R"(UPDATE conversation_turns SET version = 7, policy_snapshot = 'broken',
                      path = '["{}"]' WHERE id = '{}')",
                   [&] {
                     std::string s = upper.to_string();
                     std::transform(s.begin(), s.end(), s.begin(), ::toupper);
                     return s;
                   }(),
                   t.id));
  const auto created = text(fmt::format("SELECT created_at FROM conversation_turns WHERE id = '{}'", t.id));

  CapturedStderr quiet;
  auto node = read(t.id);
  ASSERT_TRUE(node.has_value()) << node.error().display();
  node->status = NodeStatus::complete;
  node->version = 3;  // lower than stored: the store does not guard versions
  node->is_important = true;
  store::TurnPayload* turn = node->payload.turn();
  ASSERT_NE(turn, nullptr);
  store::AssistantContent answer;
  answer.text = "answer";
  turn->assistant = std::move(answer);
  ASSERT_TRUE(store::update_turn(db_, *node).has_value());

  auto back = read(t.id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *node);
  EXPECT_EQ(text(fmt::format("SELECT path FROM conversation_turns WHERE id = '{}'", t.id)),
            fmt::format(R"(["{}"])", upper));
  // The unreadable snapshot came back as the default and is now stored as such.
  EXPECT_EQ(text(fmt::format("SELECT policy_snapshot FROM conversation_turns WHERE id = '{}'", t.id)),
            store::write_policy_snapshot_json(store::PolicySnapshot{}));
  EXPECT_EQ(text(fmt::format("SELECT created_at FROM conversation_turns WHERE id = '{}'", t.id)), created);
  EXPECT_EQ(scalar(fmt::format("SELECT version FROM conversation_turns WHERE id = '{}'", t.id)), 3);
  // Now complete with a changed payload: indexed by the triggers.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turns_fts WHERE conversation_turns_fts MATCH 'answer'"), 1);

  CNode ghost = *node;
  ghost.id = Uuid::v4();
  EXPECT_TRUE(store::update_turn(db_, ghost).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turns"), 1);

  ghost.id = node->id;
  ghost.parent_id = Uuid::v4();  // no such turn
  auto fk = store::update_turn(db_, ghost);
  ASSERT_FALSE(fk.has_value());
  EXPECT_EQ(fk.error().display(), "Database error: FOREIGN KEY constraint failed");
}

TEST_F(NodeRepoTest, Links) {
  const Uuid conversation = Uuid::v4();
  insert_conversation_row(db_, conversation);
  TurnRow t;
  insert_turn(db_, t);
  EXPECT_EQ(store::is_turn_linked(db_, conversation, t.id), false);
  const auto first = support::UtcTime::from_unix(1'700'000'000);
  ASSERT_TRUE(store::link_turn(db_, {conversation, t.id, first}).has_value());
  ASSERT_TRUE(store::link_turn(db_, {conversation, t.id, support::UtcTime::from_unix(1'800'000'000)}).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turn_links"), 1);
  EXPECT_EQ(text("SELECT added_at FROM conversation_turn_links"), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(store::is_turn_linked(db_, conversation, t.id), true);

  auto dangling = store::link_turn(db_, {Uuid::v4(), t.id, first});
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().display(), "Database error: FOREIGN KEY constraint failed");
}

TEST(NodeErrorTest, DisplayTexts) {
  const Uuid n = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
  const Uuid c = Uuid::parse("22222222-2222-4222-8222-222222222222").value();
  namespace ne = store::node_errors;
  struct Case {
    store::NodeError error;
    std::string display;
  };
  const Case cases[] = {
      {ne::NodeNotFound{n}, fmt::format("node not found: {}", n)},
      {ne::ChatNotFound{c}, fmt::format("chat not found: {}", c)},
      {ne::NodeNotInChat{n, c}, fmt::format("node {} not in chat {}", n, c)},
      {ne::CannotBranch{n, c}, fmt::format("cannot branch from {} in {}", n, c)},
      {ne::ParentNotFound{n}, fmt::format("parent not found: {}", n)},
      {ne::InvalidContent{"cannot append to non-turn payload"}, "invalid content: cannot append to non-turn payload"},
      {ne::PathCorrupted{n, "why"}, fmt::format("path corrupted for {}: why", n)},
      {ne::PayloadMismatch{n, NodeType::turn, "system"},
       fmt::format("payload mismatch for {}: expected Turn, got system", n)},
      {ne::TransactionFailed{"branch", "busy"}, "transaction failed in branch: busy"},
      {ne::InvalidStateTransition{n, NodeStatus::awaiting_response, NodeStatus::complete},
       fmt::format("invalid state transition for {}: AwaitingResponse -> Complete", n)},
      {ne::VersionConflict{n, 4, 5}, fmt::format("version conflict for {}: expected 4, got 5", n)},
      {ne::UnsupportedSchemaVersion{3, n}, fmt::format("unsupported schema version 3 for {}", n)},
      {ne::ToolOperationNotFound{n}, fmt::format("tool operation not found: {}", n)},
      {ne::CannotBranchFromIncomplete{n}, fmt::format("cannot branch from incomplete node: {}", n)},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.error.display(), k.display);
    EXPECT_EQ(k.error.to_store_error().display(), "Invalid operation: " + k.display);
  }
}

}  // namespace
