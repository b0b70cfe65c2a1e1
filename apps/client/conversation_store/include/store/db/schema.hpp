// The schema of conversations.db and the set-up every pooled connection runs
// before anyone may use it.
//
// Every statement is harmless when its object already exists (IF NOT EXISTS,
// or a failure that is ignored), so the set-up runs unchanged on a new file,
// on an existing one and on several connections at once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "store/error.hpp"
#include "support/sqlite.hpp"

namespace store::db {

// Connection pragmas: WAL (kept in the file), NORMAL sync, foreign keys, and a
// 5 s wait on a locked database.
std::string_view connection_pragmas() noexcept;

// The schema batches in creation order: each table with its indexes, the two
// full-text tables and the triggers that keep them current.
std::span<const std::string_view> schema_batches() noexcept;

// Column additions that bring an older `pending_content` up to date; each
// fails (duplicate column) on a current table, which is expected.
std::span<const std::string_view> pending_content_upgrades() noexcept;

// The retry index, created once its column exists.
std::string_view pending_retry_index() noexcept;

// Runs the whole set-up on `conn`. A failure of the pragmas or of a schema
// batch stops it and is returned (the connection must not be used); the
// column additions and the retry index may fail without harm.
support::sqlite::Result<void> setup_schema(support::sqlite::Database& conn);

// Removes full-text rows left behind by turns deleted before turns took their
// rows along (older files). A scan of the whole index: run once per opening
// of the file, not per connection. May fail without harm.
void remove_leftover_turn_text(support::sqlite::Database& conn);

// The schema version the file records (its user version).
StoreResult<std::int32_t> schema_version(support::sqlite::Database& conn);
// Rebuilds the file, giving its free pages back.
StoreResult<void> vacuum(support::sqlite::Database& conn);

}  // namespace store::db
