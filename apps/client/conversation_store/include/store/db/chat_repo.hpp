// Conversations: the Conversation record, its status and access policy, the
// row mapper of `conversations` and the repository operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/access.hpp"
#include "store/error.hpp"
#include "support/json/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store {

enum class ChatStatus { Active, Archived, Deleted };

std::string_view chat_status_text(ChatStatus status) noexcept;
// Exact, case-sensitive; anything else: InvalidOperation "Invalid chat status: {text}".
StoreResult<ChatStatus> chat_status_from_str(std::string_view text);

// Who may see a conversation. Stored and read, not enforced by the store.
struct AccessPolicy {
  std::vector<support::Uuid> viewers;
  bool is_public = false;
  std::vector<std::string> shared_with_groups;
  friend bool operator==(const AccessPolicy&, const AccessPolicy&) = default;
};

// {"viewers":[...],"public":false,"shared_with_groups":[...]}, every member
// always written.
std::string write_access_policy_json(const AccessPolicy& policy);
// Object (members in any order, others skipped, none given twice) or array
// form [viewers, public, groups] with trailing elements optional.
support::json::Result<AccessPolicy> access_policy_from_str(std::string_view text);

struct Conversation {
  support::Uuid id;
  support::Uuid workspace_id;
  support::Uuid owner_user_id;
  std::optional<std::string> title;
  ChatStatus status = ChatStatus::Active;
  AccessPolicy access_policy;
  std::optional<support::Uuid> parent_chat_id;
  std::uint8_t branch_level = 0;
  support::UtcTime created_at;
  support::UtcTime updated_at;
  friend bool operator==(const Conversation&, const Conversation&) = default;
};

// The two list queries of the conversation commands.
inline constexpr std::string_view kWorkspaceConversationsSql =
    "SELECT * FROM conversations WHERE workspace_id = ?1 AND status != 'deleted' ORDER BY updated_at DESC "
    "LIMIT ?2 OFFSET ?3";
inline constexpr std::string_view kConversationBranchesSql =
    "SELECT * FROM conversations WHERE parent_chat_id = ?1 AND status != 'deleted' ORDER BY created_at";

// Maps a row that holds every column of `conversations`, by name. An access
// policy that cannot be read gives the default policy (and a log line).
StoreResult<Conversation> conversation_from_row(const db::Row& row);

// NotFound "Conversation {id}" when there is no row.
StoreResult<Conversation> get_conversation(db::Database& conn, const support::Uuid& id);

// Binds `params` to `stmt` (their count must match its placeholders) and maps
// every row, all or nothing.
StoreResult<std::vector<Conversation>> collect_conversation_rows(db::Statement& stmt,
                                                                 std::span<const db::SqlValue> params);

// Sets the status and `updated_at`; succeeds whether or not the id exists.
StoreResult<void> set_conversation_status(db::Database& conn, const support::Uuid& id, ChatStatus status,
                                          const support::Clock& clock = support::system_clock());

StoreResult<void> insert_conversation(db::Database& conn, const Conversation& conversation);
// Sets the title (none clears it) and `updated_at`; succeeds whether or not
// the id exists.
StoreResult<void> set_conversation_title(db::Database& conn, const support::Uuid& id,
                                         const std::optional<std::string>& title,
                                         const support::Clock& clock = support::system_clock());
// True when a conversation with the id is stored, whatever its status.
StoreResult<bool> conversation_exists(db::Database& conn, const support::Uuid& id);
// Removes every conversation with its turns, links, the turns' applied rules,
// retrieved chunks and attachments. One statement at a time, each committing
// by itself: a failure leaves the earlier deletions done, and calling again
// completes the wipe.
StoreResult<void> clear_conversations(db::Database& conn);

// The record of a new branch of `parent` (nothing is written): a new id, the
// parent's workspace, `owner`, no title, active, the default policy, the
// parent as `parent_chat_id`, one level deeper (staying at 255), both times now.
Conversation new_branch_conversation(const Conversation& parent, const support::Uuid& owner,
                                     const support::Clock& clock = support::system_clock());

}  // namespace store
