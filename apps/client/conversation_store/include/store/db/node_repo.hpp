// Turns and turn links: the row mapper of `conversation_turns`, reads by id,
// by conversation and along a node's ancestors, the full update of a node,
// the link operations, and NodeError, the error of the node rules.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "store/db/access.hpp"
#include "store/error.hpp"
#include "store/model/cnode.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store {

// One row of `conversation_turn_links`.
struct TurnLink {
  support::Uuid conversation_id;
  support::Uuid turn_id;
  support::UtcTime added_at;
  friend bool operator==(const TurnLink&, const TurnLink&) = default;
};

namespace node_errors {
struct NodeNotFound {
  support::Uuid node;
};
struct ChatNotFound {
  support::Uuid chat;
};
struct NodeNotInChat {
  support::Uuid node;
  support::Uuid chat;
};
struct CannotBranch {
  support::Uuid node;
  support::Uuid chat;
};
struct ParentNotFound {
  support::Uuid parent;
};
struct InvalidContent {
  std::string reason;
};
struct PathCorrupted {
  support::Uuid node;
  std::string reason;
};
struct PayloadMismatch {
  support::Uuid node;
  NodeType expected;
  std::string found;
};
struct TransactionFailed {
  std::string operation;
  std::string reason;
};
struct InvalidStateTransition {
  support::Uuid node;
  NodeStatus from;
  NodeStatus to;
};
struct VersionConflict {
  support::Uuid node;
  std::uint64_t expected;
  std::uint64_t found;
};
struct UnsupportedSchemaVersion {
  std::uint32_t schema_version;
  support::Uuid node;
};
struct ToolOperationNotFound {
  support::Uuid operation;
};
struct CannotBranchFromIncomplete {
  support::Uuid node;
};
}  // namespace node_errors

// The rules of the turn-state commands. They travel as the display text of a
// StoreError `InvalidOperation`, which the commands match to pick an error code.
class NodeError {
 public:
  using Storage = std::variant<node_errors::NodeNotFound, node_errors::ChatNotFound, node_errors::NodeNotInChat,
                               node_errors::CannotBranch, node_errors::ParentNotFound, node_errors::InvalidContent,
                               node_errors::PathCorrupted, node_errors::PayloadMismatch, node_errors::TransactionFailed,
                               node_errors::InvalidStateTransition, node_errors::VersionConflict,
                               node_errors::UnsupportedSchemaVersion, node_errors::ToolOperationNotFound,
                               node_errors::CannotBranchFromIncomplete>;

  template <class V>
  requires std::is_constructible_v<Storage, V> NodeError(V v) : v_(std::move(v)) {}  // NOLINT: each variant converts

  [[nodiscard]] const Storage& storage() const noexcept { return v_; }
  [[nodiscard]] std::string display() const;
  // StoreError `InvalidOperation` carrying the display text.
  [[nodiscard]] StoreError to_store_error() const { return StoreError::invalid_operation(display()); }

 private:
  Storage v_;
};

// Maps a row holding every column of `conversation_turns`. The payload is
// read strictly (a row whose payload does not read fails with a conversion
// error for column 0); the policy snapshot, path and reference lists fall
// back to their defaults, with a log line.
StoreResult<CNode> turn_from_row(const db::Row& row);

// NotFound "Turn {id}" when there is no row.
StoreResult<CNode> get_turn(db::Database& conn, const support::Uuid& id);

// The node's ancestors, root side first, ending with the node itself.
StoreResult<std::vector<CNode>> get_turn_lineage(db::Database& conn, const support::Uuid& id);

// Every node linked to the conversation, by depth and then creation text.
StoreResult<std::vector<CNode>> list_conversation_turns(db::Database& conn, const support::Uuid& conversation_id);

// Rewrites every column but `id` and `created_at` from the node; the version
// is written as the node carries it. Updating an id without a row changes
// nothing and succeeds.
StoreResult<void> update_turn(db::Database& conn, const CNode& node);

// Adds the link unless it exists (the first `added_at` is kept).
StoreResult<void> link_turn(db::Database& conn, const TurnLink& link);
StoreResult<bool> is_turn_linked(db::Database& conn, const support::Uuid& conversation_id,
                                 const support::Uuid& turn_id);
// Removes the link; the turn itself stays, also when it was its last link.
StoreResult<void> unlink_turn(db::Database& conn, const support::Uuid& conversation_id, const support::Uuid& turn_id);
// How many turns are linked to the conversation.
StoreResult<std::int64_t> count_linked_turns(db::Database& conn, const support::Uuid& conversation_id);

// Writes every column of a new node.
StoreResult<void> insert_turn(db::Database& conn, const CNode& node);
// Succeeds whether or not the id exists.
StoreResult<void> delete_turn(db::Database& conn, const support::Uuid& id);
// Replaces the payload alone (in the writer's canonical form), so that a
// status or flag written meanwhile stays; succeeds whether or not the id exists.
StoreResult<void> set_turn_payload(db::Database& conn, const support::Uuid& id, const NodePayload& payload);
// The one column, so that a payload or state written meanwhile stays.
// NotFound "Turn {id}" when there is no row.
StoreResult<void> set_turn_important(db::Database& conn, const support::Uuid& id, bool important);
// The status alone; succeeds whether or not the id exists.
StoreResult<void> set_turn_status(db::Database& conn, const support::Uuid& id, NodeStatus status);
// Writes payload and version `next` only while the row still holds
// `expected_version`: false when it does not (another writer came first) or
// the id has no row.
StoreResult<bool> set_turn_payload_at_version(db::Database& conn, const support::Uuid& id, const NodePayload& payload,
                                              std::uint64_t next, std::uint64_t expected_version);
// True when a turn with the id is stored.
StoreResult<bool> turn_exists(db::Database& conn, const support::Uuid& id);
// The number of stored turns created no later than this one (itself not
// counted), plus one; 1 for a turn that is not stored.
StoreResult<std::int64_t> turn_number(db::Database& conn, const support::Uuid& id);

}  // namespace store
