// The upload-reference cache: the reference under which a model provider
// holds a local file that was uploaded to it, remembered per provider and
// path, looked up before uploading the same file again, and dropped once
// expired. An entry is keyed by a name-based UUID of the path.
//
// The table's key column also holds the ids of stored attachments, whose
// references the stream caches, and refers to the attachments table; a path
// key names no attachment, so the path entries are written with that
// reference unchecked (deleting an attachment still removes its entries).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/conversation/commands/results.hpp"
#include "kestrin/conversation/commands/store_groups.hpp"
#include "store/db/access.hpp"
#include "store/db/pool.hpp"
#include "store/db/provider_cache_repo.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "store_command.hpp"

namespace kestrin {

namespace {

namespace sdb = store::db;

support::Uuid path_key(std::string_view local_path) { return support::Uuid::v5(support::uuid_namespace_url, local_path); }

UploadCacheEntryDto to_dto(const store::UploadCacheEntry& e, const std::string& local_path) {
  return UploadCacheEntryDto{e.id.to_string(),
                             e.provider,
                             local_path,
                             e.provider_file_id,
                             e.expires_at ? std::optional<std::string>(time_text(*e.expires_at)) : std::nullopt,
                             time_text(e.created_at)};
}

// Foreign-key enforcement off on one connection for the statements run while
// it lives, and on again when it goes, whatever happened meanwhile. Only
// outside a transaction: SQLite ignores the setting inside one.
class ForeignKeysOff {
 public:
  static store::StoreResult<ForeignKeysOff> on(sdb::Database& conn) {
    if (auto r = sdb::execute(conn, "PRAGMA foreign_keys = OFF", {}); !r) return std::unexpected(r.error());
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
  store::StoreResult<void> restore() {
    sdb::Database* conn = std::exchange(conn_, nullptr);
    if (conn == nullptr) return {};
    auto r = sdb::execute(*conn, "PRAGMA foreign_keys = ON", {});
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  explicit ForeignKeysOff(sdb::Database& conn) : conn_(&conn) {}
  sdb::Database* conn_;
};

// The stored row of the pair, expired or not.
store::StoreResult<std::optional<store::UploadCacheEntry>> stored_entry(sdb::Database& conn, const support::Uuid& key,
                                                                        std::string_view provider) {
  auto stmt = sdb::prepare(conn,
                           "SELECT id, attachment_id, provider, provider_file_id, expires_at, created_at "
                           "FROM file_upload_cache WHERE attachment_id = ?1 AND provider = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = sdb::bind_all(*stmt, {sdb::sql_uuid(key), sdb::sql_text(provider)}); !b)
    return std::unexpected(b.error());
  return sdb::next_row(*stmt, [](const sdb::Statement& row) -> store::StoreResult<store::UploadCacheEntry> {
    store::UploadCacheEntry e;
    auto id = sdb::uuid_at(row, 0);
    if (!id) return std::unexpected(id.error());
    auto attachment = sdb::uuid_at(row, 1);
    if (!attachment) return std::unexpected(attachment.error());
    auto prov = sdb::text_at(row, 2);
    if (!prov) return std::unexpected(prov.error());
    auto remote = sdb::text_at(row, 3);
    if (!remote) return std::unexpected(remote.error());
    auto expires = sdb::optional_text_at(row, 4);
    if (!expires) return std::unexpected(expires.error());
    auto created = sdb::time_at(row, 5);
    if (!created) return std::unexpected(created.error());
    e.id = *id;
    e.attachment_id = *attachment;
    e.provider = std::move(*prov);
    e.provider_file_id = std::move(*remote);
    if (*expires) {
      auto t = sdb::time_at(row, 4);
      if (!t) return std::unexpected(t.error());
      e.expires_at = *t;
    }
    e.created_at = *created;
    return e;
  });
}

CommandResult<UploadCacheEntryDto> upsert(const std::string& provider, const std::string& local_path,
                                          const std::string& remote_id, const std::optional<std::string>& expires_text,
                                          const store::DatabasePool& pool) {
  std::optional<support::UtcTime> expires;
  if (expires_text) {
    auto t = support::parse_rfc3339(*expires_text);
    if (!t)
      return std::unexpected(command_error(
          CommandErrorCode::InvalidDate,
          fmt::format("Invalid expires_at format: {}. Expected ISO 8601.", support::message(t.error()))));
    expires = *t;
  }
  const store::UploadCacheEntry entry{support::Uuid::v4(), path_key(local_path), provider, remote_id, expires,
                                      support::now_utc()};
  constexpr std::string_view lead = "Failed to upsert file cache entry";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  {
    auto unchecked = ForeignKeysOff::on(conn->db());
    if (!unchecked) return std::unexpected(store_failure(lead, unchecked.error()));
    if (auto r = store::upsert_upload_cache_entry(conn->db(), entry); !r)
      return std::unexpected(store_failure(lead, r.error()));
    if (auto r = unchecked->restore(); !r) return std::unexpected(store_failure(lead, r.error()));
  }
  // A known pair keeps its first row and id: answer the row as stored, so the
  // id the caller gets names the entry.
  auto stored = stored_entry(conn->db(), entry.attachment_id, provider);
  if (!stored) return std::unexpected(store_failure(lead, stored.error()));
  if (!*stored)
    return std::unexpected(
        store_failure(lead, store::StoreError::not_found(fmt::format("UploadCacheEntry {}", entry.attachment_id))));
  return to_dto(**stored, local_path);
}

CommandResult<std::optional<UploadCacheEntryDto>> get(const std::string& provider, const std::string& local_path,
                                                      const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to get file cache entry";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  // An expired entry is removed here and reported as none.
  auto entry = store::find_upload_cache_entry(conn->db(), path_key(local_path), provider);
  if (!entry) return std::unexpected(store_failure(lead, entry.error()));
  if (!*entry) return std::optional<UploadCacheEntryDto>{};
  return std::optional<UploadCacheEntryDto>(to_dto(**entry, local_path));
}

CommandResult<std::uint64_t> cleanup(const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to cleanup file cache";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  // Stored expiries and now are written by the one formatter, so comparing
  // the texts compares the times.
  auto deleted = sdb::execute(conn->db(), "DELETE FROM file_upload_cache WHERE expires_at IS NOT NULL AND expires_at < ?1",
                              {sdb::sql_time(support::now_utc())});
  if (!deleted) return std::unexpected(store_failure(lead, deleted.error()));
  return static_cast<std::uint64_t>(*deleted);
}

}  // namespace

void register_file_cache_commands(CommandRegistry& registry) {
  using OptText = std::optional<std::string>;
  registry.add(command(
      "file_cache_upsert",
      [](std::string provider, std::string local_path, std::string remote_id, OptText expires_at,
         DbState db) -> Task<CommandResult<UploadCacheEntryDto>> {
        co_return upsert(provider, local_path, remote_id, expires_at, *db);
      },
      arg<std::string>("provider"), arg<std::string>("localPath"), arg<std::string>("remoteId"),
      arg<OptText>("expiresAt"), state<store::DatabasePool>("db")));
  registry.add(command(
      "file_cache_get",
      [](std::string provider, std::string local_path, DbState db) -> Task<CommandResult<std::optional<UploadCacheEntryDto>>> {
        co_return get(provider, local_path, *db);
      },
      arg<std::string>("provider"), arg<std::string>("localPath"), state<store::DatabasePool>("db")));
  registry.add(command(
      "file_cache_cleanup", [](DbState db) -> Task<CommandResult<std::uint64_t>> { co_return cleanup(*db); },
      state<store::DatabasePool>("db")));
}

}  // namespace kestrin
