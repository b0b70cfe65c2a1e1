// Turn states: moving a stored turn through its answer's states and writing
// the answer into its payload. Every rule is checked on the row as read,
// before the single write; a broken rule travels as the store's
// invalid-operation error and is classified into its code here.

#include <optional>
#include <string>

#include "store/db/node_repo.hpp"
#include "store/model/l3_document.hpp"
#include "store_command.hpp"

namespace kestrin {

namespace {

using namespace store_command;
using store::CNode;
using store::NodeError;
using store::NodeStatus;
namespace ne = store::node_errors;

enum class StateCommand { StartStreaming, AppendText, SetL3, Finalize };

// Picks the error code from the store error's text, in a fixed order.
CommandError classify(StateCommand cmd, const StoreError& e, const support::Uuid& turn_id,
                      std::uint64_t expected_version = 0) {
  const std::string text = e.display();
  const auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (cmd == StateCommand::AppendText && has("VERSION_CONFLICT")) return version_conflict(expected_version, e);
  if (cmd == StateCommand::SetL3 && has("non-turn payload"))
    return command_error(CommandErrorCode::InvalidNodeType,
                         "Cannot set L3 content on a non-turn node (e.g., system node)");
  if (cmd != StateCommand::SetL3 && has("invalid state transition")) {
    switch (cmd) {
      case StateCommand::StartStreaming:
        return command_error(CommandErrorCode::InvalidStateTransition, "Cannot start streaming: " + text);
      case StateCommand::AppendText:
        return command_error(CommandErrorCode::InvalidStateTransition,
                             "Cannot append text: turn is not in streaming status");
      default:
        return command_error(CommandErrorCode::InvalidStateTransition,
                             "Cannot finalize: turn is not in an active status");
    }
  }
  if (e.kind() == StoreError::Kind::NotFound)
    return command_error(CommandErrorCode::NotFound, fmt::format("Turn not found: {}", turn_id));
  switch (cmd) {
    case StateCommand::StartStreaming: return store_failure("Failed to start streaming", e);
    case StateCommand::AppendText: return store_failure("Failed to append text", e);
    case StateCommand::SetL3: return store_failure("Failed to set L3 content", e);
    case StateCommand::Finalize: return store_failure("Failed to finalize turn", e);
  }
  return store_failure("Failed to finalize turn", e);
}

StoreError transition_error(const CNode& node, NodeStatus to) {
  return NodeError(ne::InvalidStateTransition{node.id, node.status, to}).to_store_error();
}

StoreError version_conflict_error(std::uint64_t expected, std::uint64_t found) {
  return StoreError::invalid_operation(fmt::format("VERSION_CONFLICT: expected version {}, got {}", expected, found));
}

// The state steps, each on one connection. Each reads the row and writes it
// back inside one "BEGIN IMMEDIATE" transaction: writes that do not move the
// version (a payload replaced, a turn starred) cannot slip in between the
// read and the write and be overwritten by the row as read.
template <class Step>
auto in_write_transaction(db::Database& conn, Step step) -> decltype(step()) {
  auto work = store::UnitOfWork::begin(conn, store::UnitOfWork::Lock::Immediate);
  if (!work) return std::unexpected(work.error());
  auto done = step();
  if (!done) return done;  // rolled back as `work` goes
  if (auto c = work->commit(); !c) return std::unexpected(c.error());
  return done;
}

StoreResult<void> start_streaming(db::Database& conn, const support::Uuid& id) {
  auto node = store::get_turn(conn, id);
  if (!node) return std::unexpected(node.error());
  if (node->status != NodeStatus::awaiting_response)
    return std::unexpected(transition_error(*node, NodeStatus::streaming));
  node->status = NodeStatus::streaming;
  if (auto* turn = node->payload.turn(); turn != nullptr && !turn->assistant) turn->assistant.emplace();
  node->version += 1;
  return store::update_turn(conn, *node);
}

StoreResult<std::uint64_t> append_text(db::Database& conn, const support::Uuid& id, const std::string& text,
                                       std::uint64_t expected_version) {
  auto node = store::get_turn(conn, id);
  if (!node) return std::unexpected(node.error());
  if (node->version != expected_version)
    return std::unexpected(version_conflict_error(expected_version, node->version));
  if (node->status != NodeStatus::streaming) return std::unexpected(transition_error(*node, NodeStatus::streaming));
  auto* turn = node->payload.turn();
  if (turn == nullptr)
    return std::unexpected(NodeError(ne::InvalidContent{"cannot append to non-turn payload"}).to_store_error());
  if (!turn->assistant) turn->assistant.emplace();
  if (turn->assistant->text) *turn->assistant->text += text;
  else turn->assistant->text = text;
  const std::uint64_t next = node->version + 1;

  // Written only while the row still holds the version read above, so an
  // append that raced this one is reported as a conflict instead of being
  // overwritten. Only payload and version change here.
  auto changed = store::set_turn_payload_at_version(conn, id, node->payload, next, expected_version);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) {
    auto now_stored = store::get_turn(conn, id);
    if (!now_stored) return std::unexpected(now_stored.error());
    return std::unexpected(version_conflict_error(expected_version, now_stored->version));
  }
  return next;
}

StoreResult<void> set_l3_content(db::Database& conn, const support::Uuid& id, store::L3Document doc) {
  auto node = store::get_turn(conn, id);
  if (!node) return std::unexpected(node.error());
  auto* turn = node->payload.turn();
  if (turn == nullptr)
    return std::unexpected(NodeError(ne::InvalidContent{"cannot set L3 on non-turn payload"}).to_store_error());
  if (!turn->assistant) turn->assistant.emplace();
  turn->assistant->l3_content = std::move(doc);
  node->version += 1;
  return store::update_turn(conn, *node);
}

StoreResult<void> finalize(db::Database& conn, const support::Uuid& id) {
  auto node = store::get_turn(conn, id);
  if (!node) return std::unexpected(node.error());
  if (node->status != NodeStatus::awaiting_response && node->status != NodeStatus::streaming)
    return std::unexpected(transition_error(*node, NodeStatus::complete));
  node->status = NodeStatus::complete;
  node->version += 1;
  return store::update_turn(conn, *node);
}

StoreResult<CNode> update_status(db::Database& conn, const support::Uuid& id, NodeStatus status) {
  if (auto changed = store::set_turn_status(conn, id, status); !changed) return std::unexpected(changed.error());
  return store::get_turn(conn, id);
}

CommandResult<void> turn_start_streaming(const std::string& id_text, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "turn_id");
  if (!id) return std::unexpected(id.error());
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(classify(StateCommand::StartStreaming, conn.error(), *id));
  auto done = in_write_transaction(conn->db(), [&] { return start_streaming(conn->db(), *id); });
  if (!done) return std::unexpected(classify(StateCommand::StartStreaming, done.error(), *id));
  return {};
}

CommandResult<std::uint64_t> turn_append_text(const std::string& id_text, const std::string& text,
                                              std::uint64_t expected_version, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "turn_id");
  if (!id) return std::unexpected(id.error());
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(classify(StateCommand::AppendText, conn.error(), *id, expected_version));
  auto version = in_write_transaction(conn->db(), [&] { return append_text(conn->db(), *id, text, expected_version); });
  if (!version) return std::unexpected(classify(StateCommand::AppendText, version.error(), *id, expected_version));
  return *version;
}

CommandResult<void> turn_set_l3_content(const std::string& id_text, const std::string& l3_text,
                                        const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "turn_id");
  if (!id) return std::unexpected(id.error());
  auto doc = store::l3_document_from_str(l3_text);
  if (!doc)
    return std::unexpected(command_error(CommandErrorCode::InvalidL3Content,
                                         fmt::format("Invalid L3Document JSON: {}", doc.error().display())));
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(classify(StateCommand::SetL3, conn.error(), *id));
  auto done = in_write_transaction(conn->db(), [&] { return set_l3_content(conn->db(), *id, std::move(*doc)); });
  if (!done) return std::unexpected(classify(StateCommand::SetL3, done.error(), *id));
  return {};
}

CommandResult<void> turn_finalize(const std::string& id_text, const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "turn_id");
  if (!id) return std::unexpected(id.error());
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(classify(StateCommand::Finalize, conn.error(), *id));
  auto done = in_write_transaction(conn->db(), [&] { return finalize(conn->db(), *id); });
  if (!done) return std::unexpected(classify(StateCommand::Finalize, done.error(), *id));
  return {};
}

std::optional<NodeStatus> node_status_from_text(std::string_view text) {
  const auto& names = support::json::EnumNames<NodeStatus>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<NodeStatus>(i);
  return std::nullopt;
}

CommandResult<TurnDto> turn_update_status(const std::string& id_text, const std::string& status_text,
                                          const store::DatabasePool& pool) {
  auto id = parse_id(id_text, "turn id");
  if (!id) return std::unexpected(id.error());
  const auto status = node_status_from_text(status_text);
  if (!status)
    return std::unexpected(command_error(
        CommandErrorCode::InvalidStatus,
        fmt::format("Invalid status '{}'. Valid values are: complete, awaiting_response, streaming, incomplete, failed",
                    status_text)));
  constexpr std::string_view lead = "Failed to update turn status";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto node = update_status(conn->db(), *id, *status);
  if (!node) return std::unexpected(store_failure(lead, node.error()));
  return turn_to_dto(*node);
}

}  // namespace

void register_turn_state_commands(CommandRegistry& registry) {
  registry.add(command(
      "turn_update_status",
      [](std::string id, std::string status, DbState db) -> Task<CommandResult<TurnDto>> {
        co_return turn_update_status(id, status, *db);
      },
      arg<std::string>("id"), arg<std::string>("status"), state<store::DatabasePool>("db")));
  registry.add(command(
      "turn_start_streaming",
      [](std::string id, DbState db) -> Task<CommandResult<void>> { co_return turn_start_streaming(id, *db); },
      arg<std::string>("turnId"), state<store::DatabasePool>("db")));
  registry.add(command(
      "turn_append_text",
      [](std::string id, std::string text, std::uint64_t expected, DbState db) -> Task<CommandResult<std::uint64_t>> {
        co_return turn_append_text(id, text, expected, *db);
      },
      arg<std::string>("turnId"), arg<std::string>("text"), arg<std::uint64_t>("expectedVersion"),
      state<store::DatabasePool>("db")));
  registry.add(command(
      "turn_set_l3_content",
      [](std::string id, std::string doc, DbState db) -> Task<CommandResult<void>> {
        co_return turn_set_l3_content(id, doc, *db);
      },
      arg<std::string>("turnId"), arg<std::string>("l3Content"), state<store::DatabasePool>("db")));
  registry.add(command(
      "turn_finalize",
      [](std::string id, DbState db) -> Task<CommandResult<void>> { co_return turn_finalize(id, *db); },
      arg<std::string>("turnId"), state<store::DatabasePool>("db")));
}

}  // namespace kestrin
