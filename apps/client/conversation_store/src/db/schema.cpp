#include "store/db/schema.hpp"

#include <array>

#include "store/db/access.hpp"

namespace store::db {

namespace {

constexpr std::string_view kPragmas =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA busy_timeout = 5000;";

// Column defaults write times as UTC with milliseconds and a final "Z"; the
// program itself writes the "+00:00" form. Both read back as RFC 3339.
constexpr std::array<std::string_view, 37> kBatches = {
    // 1
    R"sql(CREATE TABLE IF NOT EXISTS conversations (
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
);
CREATE INDEX IF NOT EXISTS idx_conversations_workspace_id ON conversations(workspace_id);
CREATE INDEX IF NOT EXISTS idx_conversations_owner_user_id ON conversations(owner_user_id);
CREATE INDEX IF NOT EXISTS idx_conversations_parent_chat_id ON conversations(parent_chat_id);
CREATE INDEX IF NOT EXISTS idx_conversations_branch_level ON conversations(branch_level);
CREATE INDEX IF NOT EXISTS idx_conversations_updated_at ON conversations(updated_at);)sql",
    // 2
    R"sql(CREATE TABLE IF NOT EXISTS conversation_turns (
    id TEXT PRIMARY KEY NOT NULL,
    parent_id TEXT REFERENCES conversation_turns(id) ON DELETE SET NULL,
    node_type TEXT NOT NULL CHECK (node_type IN ('turn', 'system')),
    payload TEXT NOT NULL,
    policy_snapshot TEXT NOT NULL DEFAULT '{}',
    path TEXT NOT NULL DEFAULT '[]',
    root_id TEXT REFERENCES conversation_turns(id) ON DELETE SET NULL,
    depth INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'complete' CHECK (status IN ('complete', 'awaiting_response', 'streaming', 'incomplete', 'failed')),
    version INTEGER NOT NULL DEFAULT 0,
    schema_version INTEGER NOT NULL DEFAULT 2,
    context_refs TEXT NOT NULL DEFAULT '[]',
    ruleset_refs TEXT NOT NULL DEFAULT '[]',
    attachment_refs TEXT NOT NULL DEFAULT '[]',
    is_important INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_conversation_turns_parent_id ON conversation_turns(parent_id);
CREATE INDEX IF NOT EXISTS idx_conversation_turns_root_id ON conversation_turns(root_id);
CREATE INDEX IF NOT EXISTS idx_conversation_turns_depth ON conversation_turns(depth);
CREATE INDEX IF NOT EXISTS idx_conversation_turns_status ON conversation_turns(status);
CREATE INDEX IF NOT EXISTS idx_conversation_turns_created_at ON conversation_turns(created_at);)sql",
    // 3
    R"sql(CREATE TABLE IF NOT EXISTS conversation_turn_links (
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    turn_id TEXT NOT NULL REFERENCES conversation_turns(id) ON DELETE CASCADE,
    added_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (conversation_id, turn_id)
);
CREATE INDEX IF NOT EXISTS idx_turn_links_conversation_id ON conversation_turn_links(conversation_id);
CREATE INDEX IF NOT EXISTS idx_turn_links_turn_id ON conversation_turn_links(turn_id);)sql",
    // 4
    R"sql(CREATE TABLE IF NOT EXISTS rule_libraries (
    id TEXT PRIMARY KEY NOT NULL,
    workspace_id TEXT NOT NULL,
    owner_user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    version TEXT NOT NULL DEFAULT '1.0',
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'archived', 'deleted')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_rule_libraries_workspace_id ON rule_libraries(workspace_id);
CREATE INDEX IF NOT EXISTS idx_rule_libraries_owner_user_id ON rule_libraries(owner_user_id);)sql",
    // 5
    R"sql(CREATE TABLE IF NOT EXISTS rule_library_files (
    id TEXT PRIMARY KEY NOT NULL,
    rule_library_id TEXT NOT NULL REFERENCES rule_libraries(id) ON DELETE CASCADE,
    content_type TEXT NOT NULL,
    file_path TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rule_library_files_library_id ON rule_library_files(rule_library_id);)sql",
    // 6
    R"sql(CREATE TABLE IF NOT EXISTS turn_applied_rules (
    id TEXT PRIMARY KEY NOT NULL,
    turn_id TEXT NOT NULL REFERENCES conversation_turns(id) ON DELETE CASCADE,
    rule_library_id TEXT,
    snapshot_body TEXT NOT NULL,
    snapshot_attachments TEXT
);
CREATE INDEX IF NOT EXISTS idx_turn_applied_rules_turn_id ON turn_applied_rules(turn_id);)sql",
    // 7
    R"sql(CREATE TABLE IF NOT EXISTS turn_retrieved_chunks (
    id TEXT PRIMARY KEY NOT NULL,
    turn_id TEXT NOT NULL REFERENCES conversation_turns(id) ON DELETE CASCADE,
    chunk_content TEXT NOT NULL,
    source_doc_id TEXT,
    relevance_score REAL
);
CREATE INDEX IF NOT EXISTS idx_turn_retrieved_chunks_turn_id ON turn_retrieved_chunks(turn_id);)sql",
    // 8
    R"sql(CREATE TABLE IF NOT EXISTS content_sources (
    id TEXT PRIMARY KEY NOT NULL,
    source_type TEXT NOT NULL CHECK (source_type IN ('file', 'directive', 'url', 'clipboard', 'conversation', 'attachment')),
    source_path TEXT,
    source_ref_id TEXT,
    content_hash TEXT,
    content_size INTEGER,
    mime_type TEXT,
    tessel_doc_id TEXT,
    chunk_count INTEGER DEFAULT 0,
    embedding_model_version TEXT,
    ingestion_status TEXT NOT NULL DEFAULT 'pending' CHECK (ingestion_status IN ('pending', 'queued', 'processing', 'ingested', 'failed', 'stale')),
    ingestion_error TEXT,
    last_ingested_at TEXT,
    last_modified_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_content_sources_type ON content_sources(source_type);
CREATE INDEX IF NOT EXISTS idx_content_sources_status ON content_sources(ingestion_status);
CREATE INDEX IF NOT EXISTS idx_content_sources_hash ON content_sources(content_hash);
CREATE INDEX IF NOT EXISTS idx_content_sources_ref ON content_sources(source_ref_id);
CREATE INDEX IF NOT EXISTS idx_content_sources_tessel_doc ON content_sources(tessel_doc_id);)sql",
    // 9
    R"sql(CREATE TABLE IF NOT EXISTS ingestion_queue (
    id TEXT PRIMARY KEY NOT NULL,
    source_id TEXT NOT NULL REFERENCES content_sources(id) ON DELETE CASCADE,
    priority INTEGER NOT NULL DEFAULT 0,
    job_type TEXT NOT NULL DEFAULT 'ingest' CHECK (job_type IN ('ingest', 'reingest', 'delete')),
    status TEXT NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'processing', 'completed', 'failed', 'cancelled')),
    attempts INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 3,
    error_message TEXT,
    queued_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    started_at TEXT,
    completed_at TEXT,
    UNIQUE(source_id, job_type, status)
);
CREATE INDEX IF NOT EXISTS idx_ingestion_queue_status ON ingestion_queue(status);
CREATE INDEX IF NOT EXISTS idx_ingestion_queue_priority ON ingestion_queue(priority DESC, queued_at ASC);
CREATE INDEX IF NOT EXISTS idx_ingestion_queue_source ON ingestion_queue(source_id);)sql",
    // 10
    R"sql(CREATE TABLE IF NOT EXISTS pending_content (
    id TEXT PRIMARY KEY NOT NULL,
    source_id TEXT NOT NULL REFERENCES content_sources(id) ON DELETE CASCADE,
    content_hash TEXT NOT NULL,
    content TEXT NOT NULL,
    title TEXT,
    author TEXT,
    channel TEXT,
    app_name TEXT,
    bundle_id TEXT,
    source_url TEXT NOT NULL,
    source_type TEXT NOT NULL,
    content_size INTEGER NOT NULL,
    retry_count INTEGER NOT NULL DEFAULT 0,
    next_retry_at TEXT,
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE(content_hash)
);
CREATE INDEX IF NOT EXISTS idx_pending_content_source ON pending_content(source_id);
CREATE INDEX IF NOT EXISTS idx_pending_content_hash ON pending_content(content_hash);
CREATE INDEX IF NOT EXISTS idx_pending_content_created ON pending_content(created_at);)sql",
    // 11
    R"sql(CREATE TABLE IF NOT EXISTS turn_context_refs (
    id TEXT PRIMARY KEY NOT NULL,
    turn_id TEXT NOT NULL REFERENCES conversation_turns(id) ON DELETE CASCADE,
    chunk_id TEXT NOT NULL,
    source_id TEXT REFERENCES content_sources(id) ON DELETE SET NULL,
    relevance_score REAL,
    retrieval_query TEXT,
    retrieval_timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    position INTEGER,
    token_count INTEGER,
    source_system TEXT NOT NULL DEFAULT 'tessel' CHECK (source_system IN ('tessel', 'web_search', 'mcp_tool', 'user_provided')),
    chunk_status TEXT NOT NULL DEFAULT 'valid' CHECK (chunk_status IN ('valid', 'orphaned', 'expired')),
    content_snapshot TEXT,
    UNIQUE(turn_id, chunk_id)
);
CREATE INDEX IF NOT EXISTS idx_turn_context_refs_turn ON turn_context_refs(turn_id);
CREATE INDEX IF NOT EXISTS idx_turn_context_refs_chunk ON turn_context_refs(chunk_id);
CREATE INDEX IF NOT EXISTS idx_turn_context_refs_source ON turn_context_refs(source_id);)sql",
    // 12
    R"sql(CREATE TABLE IF NOT EXISTS conversation_context_window (
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    chunk_id TEXT NOT NULL,
    source_id TEXT REFERENCES content_sources(id) ON DELETE SET NULL,
    first_included_turn INTEGER NOT NULL,
    last_included_turn INTEGER NOT NULL,
    consecutive_inclusions INTEGER NOT NULL DEFAULT 1,
    total_inclusions INTEGER NOT NULL DEFAULT 1,
    is_sticky INTEGER NOT NULL DEFAULT 0,
    sticky_until_turn INTEGER,
    user_approved INTEGER NOT NULL DEFAULT 0,
    initial_score REAL,
    current_score REAL,
    relevance_decay_rate REAL DEFAULT 0.03,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (conversation_id, chunk_id)
);
CREATE INDEX IF NOT EXISTS idx_conv_context_window_conv ON conversation_context_window(conversation_id);
CREATE INDEX IF NOT EXISTS idx_conv_context_window_sticky ON conversation_context_window(is_sticky) WHERE is_sticky = 1;)sql",
    // 13
    R"sql(CREATE TABLE IF NOT EXISTS retrieval_sessions (
    id TEXT PRIMARY KEY NOT NULL,
    conversation_id TEXT REFERENCES conversations(id) ON DELETE SET NULL,
    turn_id TEXT REFERENCES conversation_turns(id) ON DELETE SET NULL,
    query_text TEXT NOT NULL,
    query_hash TEXT,
    top_k INTEGER NOT NULL,
    threshold REAL,
    source_filter TEXT,
    chunks_returned INTEGER NOT NULL DEFAULT 0,
    chunks_used INTEGER,
    total_tokens INTEGER,
    embedding_latency_ms INTEGER,
    search_latency_ms INTEGER,
    total_latency_ms INTEGER,
    systems_queried TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_retrieval_sessions_conv ON retrieval_sessions(conversation_id);
CREATE INDEX IF NOT EXISTS idx_retrieval_sessions_turn ON retrieval_sessions(turn_id);
CREATE INDEX IF NOT EXISTS idx_retrieval_sessions_hash ON retrieval_sessions(query_hash);)sql",
    // 14
    R"sql(CREATE TABLE IF NOT EXISTS query_embedding_cache (
    query_hash TEXT PRIMARY KEY NOT NULL,
    query_text TEXT NOT NULL,
    embedding_ref TEXT,
    embedding_inline BLOB,
    model_version TEXT NOT NULL,
    embedding_dim INTEGER NOT NULL,
    use_count INTEGER NOT NULL DEFAULT 1,
    last_used_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_query_cache_lru ON query_embedding_cache(last_used_at);)sql",
    // 15
    R"sql(CREATE TABLE IF NOT EXISTS file_attachments (
    id TEXT PRIMARY KEY NOT NULL,
    owner_type TEXT NOT NULL CHECK (owner_type IN ('turn', 'rule_library')),
    owner_id TEXT NOT NULL,
    storage_path TEXT NOT NULL,
    file_metadata TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_file_attachments_owner ON file_attachments(owner_type, owner_id);)sql",
    // 16
    R"sql(CREATE TABLE IF NOT EXISTS file_upload_cache (
    id TEXT PRIMARY KEY NOT NULL,
    attachment_id TEXT NOT NULL REFERENCES file_attachments(id) ON DELETE CASCADE,
    provider TEXT NOT NULL,
    provider_file_id TEXT NOT NULL,
    expires_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE(attachment_id, provider)
);
CREATE INDEX IF NOT EXISTS idx_file_upload_cache_attachment ON file_upload_cache(attachment_id);
CREATE INDEX IF NOT EXISTS idx_file_upload_cache_provider ON file_upload_cache(provider);)sql",
    // 17
    R"sql(CREATE TABLE IF NOT EXISTS workspaces (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    slug TEXT,
    avatar_url TEXT,
    settings TEXT DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    synced_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);)sql",
    // 18
    R"sql(CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY NOT NULL,
    email TEXT,
    display_name TEXT,
    avatar_url TEXT,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'inactive', 'suspended')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    synced_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_users_email ON users(email);)sql",
    // 19
    R"sql(CREATE TABLE IF NOT EXISTS workspace_memberships (
    workspace_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'member' CHECK (role IN ('owner', 'admin', 'member', 'guest')),
    joined_at TEXT NOT NULL,
    synced_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (workspace_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_workspace_memberships_user ON workspace_memberships(user_id);)sql",
    // 20
    R"sql(CREATE TABLE IF NOT EXISTS access_grants (
    id TEXT PRIMARY KEY NOT NULL,
    resource_type TEXT NOT NULL CHECK (resource_type IN ('conversation', 'rule_library')),
    resource_id TEXT NOT NULL,
    grantee_type TEXT NOT NULL CHECK (grantee_type IN ('user', 'group', 'workspace')),
    grantee_id TEXT NOT NULL,
    permission TEXT NOT NULL CHECK (permission IN ('viewer', 'editor', 'admin')),
    granted_by TEXT NOT NULL,
    granted_at TEXT NOT NULL,
    expires_at TEXT,
    synced_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE(resource_type, resource_id, grantee_type, grantee_id)
);
CREATE INDEX IF NOT EXISTS idx_access_grants_resource ON access_grants(resource_type, resource_id);
CREATE INDEX IF NOT EXISTS idx_access_grants_grantee ON access_grants(grantee_type, grantee_id);)sql",
    // 21
    R"sql(CREATE TABLE IF NOT EXISTS permission_groups (
    id TEXT PRIMARY KEY NOT NULL,
    workspace_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    synced_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE(workspace_id, name)
);
CREATE INDEX IF NOT EXISTS idx_permission_groups_workspace ON permission_groups(workspace_id);)sql",
    // 22
    R"sql(CREATE TABLE IF NOT EXISTS permission_group_members (
    group_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    added_at TEXT NOT NULL,
    synced_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (group_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_permission_group_members_user ON permission_group_members(user_id);)sql",
    // 23
    R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY NOT NULL,
    description TEXT NOT NULL,
    applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);)sql",
    // 24
    R"sql(CREATE TABLE IF NOT EXISTS local_settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);)sql",
    // 25
    R"sql(CREATE TABLE IF NOT EXISTS discovered_applications (
    id TEXT PRIMARY KEY NOT NULL,
    bundle_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    app_path TEXT NOT NULL,
    icon_data BLOB,
    status TEXT NOT NULL DEFAULT 'whitelisted' CHECK (status IN ('whitelisted', 'blacklisted')),
    last_seen_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_discovered_apps_bundle ON discovered_applications(bundle_id);
CREATE INDEX IF NOT EXISTS idx_discovered_apps_status ON discovered_applications(status);)sql",
    // 26
    R"sql(CREATE TABLE IF NOT EXISTS context_exclusions (
    id TEXT PRIMARY KEY NOT NULL,
    exclusion_type TEXT NOT NULL CHECK (exclusion_type IN ('url', 'app_path')),
    value TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE(exclusion_type, value)
);
CREATE INDEX IF NOT EXISTS idx_context_exclusions_type ON context_exclusions(exclusion_type);)sql",
    // 27: full-text copy of each turn's user and assistant text, keyed by the
    // turn's rowid.
    R"sql(CREATE VIRTUAL TABLE IF NOT EXISTS conversation_turns_fts USING fts5(content, tokenize='porter');)sql",
    // 28
    R"sql(CREATE TRIGGER IF NOT EXISTS conversation_turns_fts_ai AFTER INSERT ON conversation_turns
WHEN new.status IN ('complete', 'streaming') AND new.node_type = 'turn'
BEGIN
    INSERT INTO conversation_turns_fts(rowid, content)
    VALUES (new.rowid, COALESCE(json_extract(new.payload, '$.data.user.text'), '') || ' ' || COALESCE(json_extract(new.payload, '$.data.assistant.text'), ''));
END;)sql",
    // 29
    R"sql(CREATE TRIGGER IF NOT EXISTS conversation_turns_fts_ad AFTER UPDATE ON conversation_turns
WHEN new.status IN ('failed', 'incomplete') AND old.status NOT IN ('failed', 'incomplete')
BEGIN
    DELETE FROM conversation_turns_fts WHERE rowid = old.rowid;
END;)sql",
    // 30
    R"sql(CREATE TRIGGER IF NOT EXISTS conversation_turns_fts_au AFTER UPDATE ON conversation_turns
WHEN new.status IN ('complete', 'streaming') AND old.status IN ('complete', 'streaming', 'awaiting_response') AND new.payload != old.payload AND new.node_type = 'turn'
BEGIN
    DELETE FROM conversation_turns_fts WHERE rowid = old.rowid;
    INSERT INTO conversation_turns_fts(rowid, content)
    VALUES (new.rowid, COALESCE(json_extract(new.payload, '$.data.user.text'), '') || ' ' || COALESCE(json_extract(new.payload, '$.data.assistant.text'), ''));
END;)sql",
    // 31
    R"sql(CREATE VIRTUAL TABLE IF NOT EXISTS rule_libraries_fts USING fts5(content, tokenize='porter');)sql",
    // 32
    R"sql(CREATE TRIGGER IF NOT EXISTS rule_libraries_fts_ai AFTER INSERT ON rule_libraries
WHEN new.status = 'active'
BEGIN
    INSERT INTO rule_libraries_fts(rowid, content)
    VALUES (new.rowid, COALESCE(new.name, '') || ' ' || COALESCE(new.description, ''));
END;)sql",
    // 33
    R"sql(CREATE TRIGGER IF NOT EXISTS rule_libraries_fts_ad AFTER UPDATE ON rule_libraries
WHEN new.status IN ('archived', 'deleted') AND old.status = 'active'
BEGIN
    DELETE FROM rule_libraries_fts WHERE rowid = old.rowid;
END;)sql",
    // 34
    R"sql(CREATE TRIGGER IF NOT EXISTS rule_libraries_fts_au AFTER UPDATE ON rule_libraries
WHEN new.status = 'active' AND old.status = 'active' AND (new.name != old.name OR new.description != old.description)
BEGIN
    DELETE FROM rule_libraries_fts WHERE rowid = old.rowid;
    INSERT INTO rule_libraries_fts(rowid, content)
    VALUES (new.rowid, COALESCE(new.name, '') || ' ' || COALESCE(new.description, ''));
END;)sql",
    // 35
    R"sql(CREATE TRIGGER IF NOT EXISTS rule_libraries_fts_reactivate AFTER UPDATE ON rule_libraries
WHEN new.status = 'active' AND old.status != 'active'
BEGIN
    INSERT INTO rule_libraries_fts(rowid, content)
    VALUES (new.rowid, COALESCE(new.name, '') || ' ' || COALESCE(new.description, ''));
END;)sql",
    // 36
    R"sql(CREATE TRIGGER IF NOT EXISTS rule_libraries_fts_hard_delete AFTER DELETE ON rule_libraries
BEGIN
    DELETE FROM rule_libraries_fts WHERE rowid = old.rowid;
END;)sql",
    // 37: a deleted turn takes its full-text row with it. Left behind, the row
    // would match whichever later turn SQLite gives the freed rowid (showing
    // the deleted text as its snippet), and an indexed insert under that
    // rowid would fail on the full-text table's unique rowid.
    R"sql(CREATE TRIGGER IF NOT EXISTS conversation_turns_fts_hard_delete AFTER DELETE ON conversation_turns
BEGIN
    DELETE FROM conversation_turns_fts WHERE rowid = old.rowid;
END;)sql",
};

constexpr std::array<std::string_view, 3> kPendingUpgrades = {
    "ALTER TABLE pending_content ADD COLUMN retry_count INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE pending_content ADD COLUMN next_retry_at TEXT;",
    "ALTER TABLE pending_content ADD COLUMN last_error TEXT;",
};

constexpr std::string_view kRetryIndex =
    "CREATE INDEX IF NOT EXISTS idx_pending_content_retry ON pending_content(next_retry_at);";

// Files written before turns took their full-text rows along can still hold
// rows of deleted turns. Looked for first, so that a connection opened on a
// clean file takes no write lock.
constexpr std::string_view kHasOrphanTurnText =
    "SELECT EXISTS (SELECT 1 FROM conversation_turns_fts WHERE rowid NOT IN (SELECT rowid FROM conversation_turns))";
constexpr std::string_view kDeleteOrphanTurnText =
    "DELETE FROM conversation_turns_fts WHERE rowid NOT IN (SELECT rowid FROM conversation_turns);";

}  // namespace

std::string_view connection_pragmas() noexcept {
  return kPragmas;
}
std::span<const std::string_view> schema_batches() noexcept {
  return kBatches;
}
std::span<const std::string_view> pending_content_upgrades() noexcept {
  return kPendingUpgrades;
}
std::string_view pending_retry_index() noexcept {
  return kRetryIndex;
}

support::sqlite::Result<void> setup_schema(support::sqlite::Database& conn) {
  if (auto r = conn.exec(kPragmas); !r) return r;
  for (std::string_view batch : kBatches) {
    if (auto r = conn.exec(batch); !r) return r;
  }
  // Older files lack these columns; current ones refuse them as duplicates.
  for (std::string_view upgrade : kPendingUpgrades) (void)conn.exec(upgrade);
  (void)conn.exec(kRetryIndex);
  return {};
}

void remove_leftover_turn_text(support::sqlite::Database& conn) {
  auto stmt = conn.prepare(kHasOrphanTurnText);
  if (!stmt) return;
  auto row = stmt->step();
  if (!row || !*row) return;
  auto found = stmt->column_int64(0);
  stmt = support::sqlite::Statement();  // finish the read before writing
  if (found && *found != 0) (void)conn.exec(kDeleteOrphanTurnText);
}

StoreResult<std::int32_t> schema_version(support::sqlite::Database& conn) {
  auto stmt = prepare(conn, "SELECT user_version FROM pragma_user_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto version = next_row(*stmt, [](const Statement& row) { return i32_at(row, 0); });
  if (!version) return std::unexpected(std::move(version.error()));
  if (!*version) return std::unexpected(StoreError::invalid_operation("Query returned no rows"));
  return **version;
}

StoreResult<void> vacuum(support::sqlite::Database& conn) {
  auto r = execute(conn, "VACUUM", std::span<const SqlValue>{});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace store::db
