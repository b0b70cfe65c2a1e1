#include "store/db/provider_cache_repo.hpp"

#include <utility>

#include "try_assign.hpp"

namespace store {

namespace {

StoreResult<UploadCacheEntry> entry_from_row(const db::Statement& row) {
  UploadCacheEntry e;
  KESTRIN_TRY_ASSIGN(e.id, db::uuid_at(row, 0));
  KESTRIN_TRY_ASSIGN(e.attachment_id, db::uuid_at(row, 1));
  KESTRIN_TRY_ASSIGN(e.provider, db::text_at(row, 2));
  KESTRIN_TRY_ASSIGN(e.provider_file_id, db::text_at(row, 3));
  KESTRIN_TRY_ASSIGN(e.expires_at, db::optional_time_at(row, 4));
  KESTRIN_TRY_ASSIGN(e.created_at, db::time_at(row, 5));
  return e;
}

// Foreign-key enforcement off on one connection for the statements run while
// it lives, and on again when it goes, whatever happened meanwhile.
class ForeignKeysOff {
 public:
  static StoreResult<ForeignKeysOff> on(db::Database& conn) {
    if (auto r = db::execute(conn, "PRAGMA foreign_keys = OFF", {}); !r) return std::unexpected(std::move(r.error()));
    return ForeignKeysOff(conn);
  }
  ForeignKeysOff(ForeignKeysOff&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(ForeignKeysOff&&) = delete;
  ~ForeignKeysOff() {
    if (conn_ != nullptr) (void)restore();
  }
  // Enforcement on again; a failure is the caller's to report.
  StoreResult<void> restore() {
    db::Database* conn = std::exchange(conn_, nullptr);
    if (conn == nullptr) return {};
    auto r = db::execute(*conn, "PRAGMA foreign_keys = ON", {});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }

 private:
  explicit ForeignKeysOff(db::Database& conn) : conn_(&conn) {}
  db::Database* conn_;
};

}  // namespace

StoreResult<std::optional<UploadCacheEntry>> find_upload_cache_entry(db::Database& conn,
                                                                     const support::Uuid& attachment_id,
                                                                     std::string_view provider,
                                                                     const support::Clock& clock) {
  auto stored = get_stored_upload_cache_entry(conn, attachment_id, provider);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::optional<UploadCacheEntry> entry = std::move(*stored);
  if (!entry || !entry->expires_at || *entry->expires_at > support::now_utc(clock)) return entry;
  auto removed = db::execute(conn, "DELETE FROM file_upload_cache WHERE id = ?1", {db::sql_uuid(entry->id)});
  if (!removed) return std::unexpected(std::move(removed.error()));
  return std::optional<UploadCacheEntry>{};
}

StoreResult<std::optional<std::string>> get_upload_cache_entry(db::Database& conn, const support::Uuid& attachment_id,
                                                               std::string_view provider, const support::Clock& clock) {
  auto entry = find_upload_cache_entry(conn, attachment_id, provider, clock);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return std::optional<std::string>{};
  return std::optional<std::string>{std::move((*entry)->provider_file_id)};
}

StoreResult<void> upsert_upload_cache_entry(db::Database& conn, const UploadCacheEntry& entry) {
  auto r = db::execute(
      conn,
      "INSERT INTO file_upload_cache (id, attachment_id, provider, provider_file_id, expires_at, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(attachment_id, provider) DO UPDATE "
      "SET provider_file_id = ?4, expires_at = ?5, created_at = ?6",
      {db::sql_uuid(entry.id), db::sql_uuid(entry.attachment_id), db::sql_text(entry.provider),
       db::sql_text(entry.provider_file_id), db::sql_optional_time(entry.expires_at), db::sql_time(entry.created_at)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<void> upsert_unowned_upload_cache_entry(db::Database& conn, const UploadCacheEntry& entry) {
  auto unchecked = ForeignKeysOff::on(conn);
  if (!unchecked) return std::unexpected(std::move(unchecked.error()));
  if (auto r = upsert_upload_cache_entry(conn, entry); !r) return r;
  return unchecked->restore();
}

StoreResult<std::optional<UploadCacheEntry>> get_stored_upload_cache_entry(db::Database& conn,
                                                                           const support::Uuid& attachment_id,
                                                                           std::string_view provider) {
  auto stmt = db::prepare(conn,
                          "SELECT id, attachment_id, provider, provider_file_id, expires_at, created_at "
                          "FROM file_upload_cache WHERE attachment_id = ?1 AND provider = ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(attachment_id), db::sql_text(provider)}); !b)
    return std::unexpected(b.error());
  return db::next_row(*stmt, entry_from_row);
}

StoreResult<std::int64_t> delete_expired_upload_cache_entries(db::Database& conn, const support::Clock& clock) {
  // Stored expiries and now are written by the one formatter, so comparing
  // the texts compares the times.
  return db::execute(conn, "DELETE FROM file_upload_cache WHERE expires_at IS NOT NULL AND expires_at < ?1",
                     {db::sql_text(db::now_text(clock))});
}

StoreResult<void> delete_upload_cache_entries(db::Database& conn, const support::Uuid& attachment_id) {
  auto r = db::execute(conn, "DELETE FROM file_upload_cache WHERE attachment_id = ?1", {db::sql_uuid(attachment_id)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace store
