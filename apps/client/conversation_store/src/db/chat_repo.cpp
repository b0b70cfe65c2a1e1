#include "store/db/chat_repo.hpp"

#include <fmt/format.h>

#include "enum_texts.hpp"
#include "support/json.hpp"

namespace store {

namespace {

// The JSON shape of the policy, with the viewers as plain strings: they are
// checked as UUIDs once the document has been read.
struct AccessPolicyDoc {
  std::vector<std::string> viewers;
  bool is_public = false;
  std::vector<std::string> shared_with_groups;

  static constexpr std::string_view json_name = "AccessPolicy";
  static constexpr auto json_fields() {
    using support::json::field;
    namespace f = support::json::flags;
    return std::tuple{field("viewers", &AccessPolicyDoc::viewers, f::write_always),
                      field("public", &AccessPolicyDoc::is_public, f::defaulted),
                      field("shared_with_groups", &AccessPolicyDoc::shared_with_groups, f::write_always)};
  }
};

constexpr auto kChatStatus = db::enum_texts<ChatStatus>("chat status", "active", "archived", "deleted");

}  // namespace

std::string_view chat_status_text(ChatStatus status) noexcept {
  return kChatStatus.text(status);
}

StoreResult<ChatStatus> chat_status_from_str(std::string_view text) {
  return kChatStatus.parse(text);
}

std::string write_access_policy_json(const AccessPolicy& policy) {
  AccessPolicyDoc doc;
  doc.viewers.reserve(policy.viewers.size());
  for (const auto& v : policy.viewers) doc.viewers.push_back(v.to_string());
  doc.is_public = policy.is_public;
  doc.shared_with_groups = policy.shared_with_groups;
  return support::json::to_text(doc);
}

support::json::Result<AccessPolicy> access_policy_from_str(std::string_view text) {
  auto doc = support::json::read_from_text<AccessPolicyDoc>(text);
  if (!doc) return std::unexpected(doc.error());
  AccessPolicy policy;
  for (const auto& v : doc->viewers) {
    auto id = support::Uuid::parse(v);
    if (!id) return std::unexpected(support::json::JsonReadError("UUID parsing failed: " + id.error().message()));
    policy.viewers.push_back(*id);
  }
  policy.is_public = doc->is_public;
  policy.shared_with_groups = std::move(doc->shared_with_groups);
  return policy;
}

StoreResult<Conversation> conversation_from_row(const db::Row& row) {
  Conversation c;
  auto id = row.uuid("id");
  if (!id) return std::unexpected(id.error());
  c.id = *id;
  auto ws = row.uuid("workspace_id");
  if (!ws) return std::unexpected(ws.error());
  c.workspace_id = *ws;
  auto owner = row.uuid("owner_user_id");
  if (!owner) return std::unexpected(owner.error());
  c.owner_user_id = *owner;
  auto title = row.optional_text("title");
  if (!title) return std::unexpected(title.error());
  c.title = std::move(*title);
  auto status_text = row.text("status");
  if (!status_text) return std::unexpected(status_text.error());
  auto status = chat_status_from_str(*status_text);
  if (!status) return std::unexpected(status.error());
  c.status = *status;
  auto policy_text = row.text("access_policy");
  if (!policy_text) return std::unexpected(policy_text.error());
  if (auto policy = access_policy_from_str(*policy_text)) {
    c.access_policy = std::move(*policy);
  } else {
    db::log_fallback(fmt::format("access_policy of conversation {}", c.id), policy.error().display());
  }
  auto parent = row.optional_uuid("parent_chat_id");
  if (!parent) return std::unexpected(parent.error());
  c.parent_chat_id = *parent;
  auto level = row.i64("branch_level");
  if (!level) return std::unexpected(level.error());
  c.branch_level = static_cast<std::uint8_t>(static_cast<std::uint64_t>(*level) & 0xffu);
  auto created = row.time("created_at");
  if (!created) return std::unexpected(created.error());
  c.created_at = *created;
  auto updated = row.time("updated_at");
  if (!updated) return std::unexpected(updated.error());
  c.updated_at = *updated;
  return c;
}

StoreResult<Conversation> get_conversation(db::Database& conn, const support::Uuid& id) {
  auto stmt = db::prepare(conn, "SELECT * FROM conversations WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(id)}); !b) return std::unexpected(b.error());
  auto row = db::next_row(*stmt, conversation_from_row);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::not_found(fmt::format("Conversation {}", id)));
  return std::move(**row);
}

StoreResult<std::vector<Conversation>> collect_conversation_rows(db::Statement& stmt,
                                                                 std::span<const db::SqlValue> params) {
  if (auto b = db::bind_all(stmt, params); !b) return std::unexpected(b.error());
  return db::collect_rows(stmt, conversation_from_row);
}

StoreResult<void> set_conversation_status(db::Database& conn, const support::Uuid& id, ChatStatus status,
                                          const support::Clock& clock) {
  auto r = db::execute(conn, "UPDATE conversations SET status = ?1, updated_at = ?2 WHERE id = ?3",
                       {db::sql_text(chat_status_text(status)), db::sql_text(db::now_text(clock)), db::sql_uuid(id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<void> insert_conversation(db::Database& conn, const Conversation& c) {
  // Writing the policy cannot fail: its members are plain strings and a flag.
  const std::string policy = write_access_policy_json(c.access_policy);
  auto r = db::execute(
      conn,
      "INSERT INTO conversations (id, workspace_id, owner_user_id, title, status, access_policy, "
      "parent_chat_id, branch_level, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {db::sql_uuid(c.id), db::sql_uuid(c.workspace_id), db::sql_uuid(c.owner_user_id), db::sql_optional_text(c.title),
       db::sql_text(chat_status_text(c.status)), db::sql_text(policy), db::sql_optional_uuid(c.parent_chat_id),
       db::sql_int(c.branch_level), db::sql_time(c.created_at), db::sql_time(c.updated_at)});
  if (!r) return std::unexpected(r.error());
  return {};
}

Conversation new_branch_conversation(const Conversation& parent, const support::Uuid& owner,
                                     const support::Clock& clock) {
  const auto now = support::now_utc(clock);
  Conversation c;
  c.id = support::Uuid::v4();
  c.workspace_id = parent.workspace_id;
  c.owner_user_id = owner;
  c.status = ChatStatus::Active;
  c.parent_chat_id = parent.id;
  c.branch_level = parent.branch_level == 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(parent.branch_level + 1);
  c.created_at = now;
  c.updated_at = now;
  return c;
}

StoreResult<void> set_conversation_title(db::Database& conn, const support::Uuid& id,
                                         const std::optional<std::string>& title, const support::Clock& clock) {
  auto r = db::execute(conn, "UPDATE conversations SET title = ?1, updated_at = ?2 WHERE id = ?3",
                       {db::sql_optional_text(title), db::sql_text(db::now_text(clock)), db::sql_uuid(id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<bool> conversation_exists(db::Database& conn, const support::Uuid& id) {
  auto stmt = db::prepare(conn, "SELECT COUNT(*) FROM conversations WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(id)}); !b) return std::unexpected(b.error());
  auto count = db::next_row(*stmt, [](const db::Statement& r) { return db::i64_at(r, 0); });
  if (!count) return std::unexpected(count.error());
  return count->value_or(0) > 0;
}

StoreResult<void> clear_conversations(db::Database& conn) {
  static constexpr std::string_view kStatements[] = {
      "DELETE FROM file_attachments WHERE owner_type = 'turn'",
      "DELETE FROM turn_applied_rules",
      "DELETE FROM turn_retrieved_chunks",
      "DELETE FROM conversation_turn_links",
      "DELETE FROM conversation_turns",
      "DELETE FROM conversations",
  };
  for (std::string_view sql : kStatements) {
    if (auto r = db::execute(conn, sql, std::span<const db::SqlValue>{}); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace store
