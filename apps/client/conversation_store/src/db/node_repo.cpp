#include "store/db/node_repo.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <unordered_set>

#include "store/model/node_payload.hpp"
#include "store/model/policy_snapshot.hpp"
#include "store/model/references.hpp"
#include "support/overload.hpp"

namespace store {

namespace json = support::json;
namespace ne = node_errors;

namespace {

StoreError conversion_failed(const ColumnConversionError& e) {
  return StoreError::database(db::SqlError{SQLITE_MISMATCH, e.display()});
}
}  // namespace

std::string NodeError::display() const {
  return std::visit(
      support::Overload{
          [](const ne::NodeNotFound& e) { return fmt::format("node not found: {}", e.node); },
          [](const ne::ChatNotFound& e) { return fmt::format("chat not found: {}", e.chat); },
          [](const ne::NodeNotInChat& e) { return fmt::format("node {} not in chat {}", e.node, e.chat); },
          [](const ne::CannotBranch& e) { return fmt::format("cannot branch from {} in {}", e.node, e.chat); },
          [](const ne::ParentNotFound& e) { return fmt::format("parent not found: {}", e.parent); },
          [](const ne::InvalidContent& e) { return fmt::format("invalid content: {}", e.reason); },
          [](const ne::PathCorrupted& e) { return fmt::format("path corrupted for {}: {}", e.node, e.reason); },
          [](const ne::PayloadMismatch& e) {
            return fmt::format("payload mismatch for {}: expected {}, got {}", e.node, display_name(e.expected),
                               e.found);
          },
          [](const ne::TransactionFailed& e) {
            return fmt::format("transaction failed in {}: {}", e.operation, e.reason);
          },
          [](const ne::InvalidStateTransition& e) {
            return fmt::format("invalid state transition for {}: {} -> {}", e.node, display_name(e.from),
                               display_name(e.to));
          },
          [](const ne::VersionConflict& e) {
            return fmt::format("version conflict for {}: expected {}, got {}", e.node, e.expected, e.found);
          },
          [](const ne::UnsupportedSchemaVersion& e) {
            return fmt::format("unsupported schema version {} for {}", e.schema_version, e.node);
          },
          [](const ne::ToolOperationNotFound& e) { return fmt::format("tool operation not found: {}", e.operation); },
          [](const ne::CannotBranchFromIncomplete& e) {
            return fmt::format("cannot branch from incomplete node: {}", e.node);
          },
      },
      v_);
}

namespace {

json::Value optional_text_value(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

// A lenient column: its reading error is logged and the default used.
template <class T>
T or_default(json::Result<T> read, std::string_view column, std::string_view id) {
  if (read) return std::move(*read);
  db::log_fallback(fmt::format("{} of turn {}", column, id), read.error().display());
  return T{};
}

}  // namespace

StoreResult<CNode> turn_from_row(const db::Row& row) {
  // Every column with its fixed storage class first.
  auto id = row.text("id");
  if (!id) return std::unexpected(id.error());
  auto parent_id = row.optional_text("parent_id");
  if (!parent_id) return std::unexpected(parent_id.error());
  auto node_type = row.text("node_type");
  if (!node_type) return std::unexpected(node_type.error());
  auto payload_text = row.text("payload");
  if (!payload_text) return std::unexpected(payload_text.error());
  auto snapshot_text = row.text("policy_snapshot");
  if (!snapshot_text) return std::unexpected(snapshot_text.error());
  auto path_text = row.text("path");
  if (!path_text) return std::unexpected(path_text.error());
  auto root_id = row.optional_text("root_id");
  if (!root_id) return std::unexpected(root_id.error());
  auto depth = row.i64("depth");
  if (!depth) return std::unexpected(depth.error());
  auto status = row.text("status");
  if (!status) return std::unexpected(status.error());
  auto version = row.i64("version");
  if (!version) return std::unexpected(version.error());
  auto schema_version = row.i64("schema_version");
  if (!schema_version) return std::unexpected(schema_version.error());
  auto context_text = row.text("context_refs");
  if (!context_text) return std::unexpected(context_text.error());
  auto ruleset_text = row.text("ruleset_refs");
  if (!ruleset_text) return std::unexpected(ruleset_text.error());
  auto attachment_text = row.text("attachment_refs");
  if (!attachment_text) return std::unexpected(attachment_text.error());
  auto is_important = row.i32("is_important");
  if (!is_important) return std::unexpected(is_important.error());
  auto created_at = row.text("created_at");
  if (!created_at) return std::unexpected(created_at.error());

  // The payload is the substance of the node: it must read.
  auto payload = map_payload_parse_error(node_payload_from_str(*payload_text));
  if (!payload) return std::unexpected(conversion_failed(payload.error()));

  auto snapshot = or_default(policy_snapshot_from_str(*snapshot_text), "policy_snapshot", *id);
  auto path = or_default(node_path_from_str(*path_text), "path", *id);
  auto context_refs = or_default(context_refs_from_str(*context_text), "context_refs", *id);
  auto ruleset_refs = or_default(ruleset_refs_from_str(*ruleset_text), "ruleset_refs", *id);
  auto attachment_refs = or_default(attachment_refs_from_str(*attachment_text), "attachment_refs", *id);

  json::Object node;
  node.emplace("id", json::Value(*id));
  node.emplace("parent_id", optional_text_value(*parent_id));
  node.emplace("node_type", json::Value(*node_type));
  node.emplace("payload", node_payload_to_value(*payload));
  node.emplace("policy_snapshot", policy_snapshot_to_value(snapshot));
  node.emplace("path", json::write_to_value(path));
  node.emplace("root_id", optional_text_value(*root_id));
  node.emplace("depth", json::Value(static_cast<long long>(*depth)));
  node.emplace("created_at", json::Value(*created_at));
  node.emplace("status", json::Value(*status));
  node.emplace("version", json::Value(static_cast<long long>(*version)));
  node.emplace("schema_version", json::Value(static_cast<long long>(*schema_version)));
  node.emplace("context_refs", context_refs_to_value(context_refs));
  node.emplace("ruleset_refs", ruleset_refs_to_value(ruleset_refs));
  node.emplace("attachment_refs", attachment_refs_to_value(attachment_refs));
  node.emplace("is_important", json::Value(*is_important != 0));

  auto cnode = map_cnode_parse_error(cnode_from_value(json::Value(std::move(node))));
  if (!cnode) return std::unexpected(conversion_failed(cnode.error()));
  return std::move(*cnode);
}

StoreResult<CNode> get_turn(db::Database& conn, const support::Uuid& id) {
  auto stmt = db::prepare(conn, "SELECT * FROM conversation_turns WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(id)}); !b) return std::unexpected(b.error());
  auto row = db::next_row(*stmt, turn_from_row);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::not_found(fmt::format("Turn {}", id)));
  return std::move(**row);
}

StoreResult<std::vector<CNode>> get_turn_lineage(db::Database& conn, const support::Uuid& id) {
  auto node = get_turn(conn, id);
  if (!node) return std::unexpected(node.error());

  if (node->root_id) {
    // The path no longer reaches the root: walk up parent by parent. A chain
    // that loops back on itself is refused rather than followed for ever.
    std::vector<CNode> chain;
    std::unordered_set<support::Uuid> seen{node->id};
    chain.push_back(std::move(*node));
    while (chain.back().parent_id) {
      const support::Uuid parent = *chain.back().parent_id;
      if (!seen.insert(parent).second) {
        return std::unexpected(
            NodeError(ne::PathCorrupted{id, fmt::format("parent chain loops back to {}", parent)}).to_store_error());
      }
      auto next = get_turn(conn, parent);
      if (!next) return std::unexpected(next.error());
      chain.push_back(std::move(*next));
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
  }

  if (node->path.empty()) {
    std::vector<CNode> alone;
    alone.push_back(std::move(*node));
    return alone;
  }

  std::string placeholders;
  std::vector<db::SqlValue> params;
  params.reserve(node->path.size());
  for (std::size_t i = 0; i < node->path.size(); ++i) {
    if (i != 0) placeholders += ", ";
    placeholders += fmt::format("?{}", i + 1);
    params.push_back(db::sql_uuid(node->path[i]));
  }
  auto stmt =
      db::prepare(conn, fmt::format("SELECT * FROM conversation_turns WHERE id IN ({}) ORDER BY depth", placeholders));
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, params); !b) return std::unexpected(b.error());
  return db::collect_rows(*stmt, turn_from_row);
}

StoreResult<std::vector<CNode>> list_conversation_turns(db::Database& conn, const support::Uuid& conversation_id) {
  auto stmt = db::prepare(conn,
                          "SELECT t.* FROM conversation_turns t "
                          "JOIN conversation_turn_links l ON l.turn_id = t.id "
                          "WHERE l.conversation_id = ?1 ORDER BY t.depth, t.created_at");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(conversation_id)}); !b) return std::unexpected(b.error());
  return db::collect_rows(*stmt, turn_from_row);
}

StoreResult<void> update_turn(db::Database& conn, const CNode& node) {
  // The writers of the record model cannot fail, so nothing here raises
  // `Serialization`.
  std::string payload;
  write_node_payload_json(node.payload, payload);
  const std::string snapshot = write_policy_snapshot_json(node.policy_snapshot);
  const std::string path = write_node_path_json(node.path);
  const std::string context_refs = write_context_refs_json(node.context_refs);
  const std::string ruleset_refs = write_ruleset_refs_json(node.ruleset_refs);
  const std::string attachment_refs = write_attachment_refs_json(node.attachment_refs);

  auto r = db::execute(
      conn,
      "UPDATE conversation_turns SET parent_id = ?1, node_type = ?2, payload = ?3, policy_snapshot = ?4, "
      "path = ?5, root_id = ?6, depth = ?7, status = ?8, version = ?9, schema_version = ?10, "
      "context_refs = ?11, ruleset_refs = ?12, attachment_refs = ?13, is_important = ?14 WHERE id = ?15",
      {db::sql_optional_uuid(node.parent_id), db::sql_text(json_text(node.node_type)), db::sql_text(payload),
       db::sql_text(snapshot), db::sql_text(path), db::sql_optional_uuid(node.root_id),
       db::sql_int(static_cast<std::int64_t>(node.depth)), db::sql_text(json_text(node.status)),
       // SQLite integers are signed: a version above 2^63-1 is stored as its
       // two's-complement and reads back as negative, which the node reader refuses.
       db::sql_int(static_cast<std::int64_t>(node.version)),
       db::sql_int(static_cast<std::int64_t>(node.schema_version)), db::sql_text(context_refs),
       db::sql_text(ruleset_refs), db::sql_text(attachment_refs), db::sql_int(node.is_important ? 1 : 0),
       db::sql_uuid(node.id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<void> link_turn(db::Database& conn, const TurnLink& link) {
  auto r = db::execute(conn,
                       "INSERT OR IGNORE INTO conversation_turn_links (conversation_id, turn_id, added_at) "
                       "VALUES (?1, ?2, ?3)",
                       {db::sql_uuid(link.conversation_id), db::sql_uuid(link.turn_id), db::sql_time(link.added_at)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<bool> is_turn_linked(db::Database& conn, const support::Uuid& conversation_id,
                                 const support::Uuid& turn_id) {
  auto stmt =
      db::prepare(conn, "SELECT COUNT(*) FROM conversation_turn_links WHERE conversation_id = ?1 AND turn_id = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(conversation_id), db::sql_uuid(turn_id)}); !b) {
    return std::unexpected(b.error());
  }
  auto count = db::next_row(*stmt, [](const db::Statement& r) { return db::i64_at(r, 0); });
  if (!count) return std::unexpected(count.error());
  return count->value_or(0) > 0;
}

namespace {

StoreResult<std::int64_t> count_of(db::Database& conn, std::string_view sql,
                                   std::initializer_list<db::SqlValue> params) {
  auto stmt = db::prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, params); !b) return std::unexpected(b.error());
  auto count = db::next_row(*stmt, [](const db::Statement& r) { return db::i64_at(r, 0); });
  if (!count) return std::unexpected(count.error());
  return count->value_or(0);
}

}  // namespace

StoreResult<void> unlink_turn(db::Database& conn, const support::Uuid& conversation_id, const support::Uuid& turn_id) {
  auto r = db::execute(conn, "DELETE FROM conversation_turn_links WHERE conversation_id = ?1 AND turn_id = ?2",
                       {db::sql_uuid(conversation_id), db::sql_uuid(turn_id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<std::int64_t> count_linked_turns(db::Database& conn, const support::Uuid& conversation_id) {
  return count_of(conn, "SELECT COUNT(*) FROM conversation_turn_links WHERE conversation_id = ?1",
                  {db::sql_uuid(conversation_id)});
}

StoreResult<void> insert_turn(db::Database& conn, const CNode& node) {
  std::string payload;
  write_node_payload_json(node.payload, payload);
  auto r = db::execute(
      conn,
      "INSERT INTO conversation_turns (id, parent_id, node_type, payload, policy_snapshot, "
      "path, root_id, depth, status, version, schema_version, context_refs, ruleset_refs, "
      "attachment_refs, is_important, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
      {db::sql_uuid(node.id), db::sql_optional_uuid(node.parent_id), db::sql_text(json_text(node.node_type)),
       db::sql_text(payload), db::sql_text(write_policy_snapshot_json(node.policy_snapshot)),
       db::sql_text(write_node_path_json(node.path)), db::sql_optional_uuid(node.root_id), db::sql_int(node.depth),
       db::sql_text(json_text(node.status)), db::sql_int(static_cast<std::int64_t>(node.version)),
       db::sql_int(node.schema_version), db::sql_text(write_context_refs_json(node.context_refs)),
       db::sql_text(write_ruleset_refs_json(node.ruleset_refs)),
       db::sql_text(write_attachment_refs_json(node.attachment_refs)), db::sql_int(node.is_important ? 1 : 0),
       db::sql_time(node.created_at)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<void> delete_turn(db::Database& conn, const support::Uuid& id) {
  auto r = db::execute(conn, "DELETE FROM conversation_turns WHERE id = ?1", {db::sql_uuid(id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<void> set_turn_payload(db::Database& conn, const support::Uuid& id, const NodePayload& payload) {
  std::string text;
  write_node_payload_json(payload, text);
  auto r = db::execute(conn, "UPDATE conversation_turns SET payload = ?1 WHERE id = ?2",
                       {db::sql_text(text), db::sql_uuid(id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<void> set_turn_important(db::Database& conn, const support::Uuid& id, bool important) {
  auto changed = db::execute(conn, "UPDATE conversation_turns SET is_important = ?1 WHERE id = ?2",
                             {db::sql_int(important ? 1 : 0), db::sql_uuid(id)});
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::unexpected(StoreError::not_found(fmt::format("Turn {}", id)));
  return {};
}

StoreResult<void> set_turn_status(db::Database& conn, const support::Uuid& id, NodeStatus status) {
  auto r = db::execute(conn, "UPDATE conversation_turns SET status = ?1 WHERE id = ?2",
                       {db::sql_text(json_text(status)), db::sql_uuid(id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<bool> set_turn_payload_at_version(db::Database& conn, const support::Uuid& id, const NodePayload& payload,
                                              std::uint64_t next, std::uint64_t expected_version) {
  std::string text;
  write_node_payload_json(payload, text);
  auto changed =
      db::execute(conn, "UPDATE conversation_turns SET payload = ?1, version = ?2 WHERE id = ?3 AND version = ?4",
                  {db::sql_text(text), db::sql_int(static_cast<std::int64_t>(next)), db::sql_uuid(id),
                   db::sql_int(static_cast<std::int64_t>(expected_version))});
  if (!changed) return std::unexpected(changed.error());
  return *changed != 0;
}

StoreResult<bool> turn_exists(db::Database& conn, const support::Uuid& id) {
  auto n = count_of(conn, "SELECT COUNT(*) FROM conversation_turns WHERE id = ?1", {db::sql_uuid(id)});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

StoreResult<std::int64_t> turn_number(db::Database& conn, const support::Uuid& id) {
  auto n = count_of(conn,
                    "SELECT COALESCE((SELECT COUNT(*) + 1 FROM conversation_turns WHERE created_at <= "
                    "(SELECT created_at FROM conversation_turns WHERE id = ?1) AND id != ?1), 1)",
                    {db::sql_uuid(id)});
  if (!n) return std::unexpected(n.error());
  return *n;
}

}  // namespace store
