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
#include "store_command.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kestrin {

namespace {

support::Uuid path_key(std::string_view local_path) {
  return support::Uuid::v5(support::uuid_namespace_url, local_path);
}

UploadCacheEntryDto to_dto(const store::UploadCacheEntry& e, const std::string& local_path) {
  return UploadCacheEntryDto{e.id.to_string(),
                             e.provider,
                             local_path,
                             e.provider_file_id,
                             e.expires_at ? std::optional<std::string>(time_text(*e.expires_at)) : std::nullopt,
                             time_text(e.created_at)};
}

CommandResult<UploadCacheEntryDto> upsert(const std::string& provider, const std::string& local_path,
                                          const std::string& remote_id, const std::optional<std::string>& expires_text,
                                          const store::DatabasePool& pool) {
  std::optional<support::UtcTime> expires;
  if (expires_text) {
    auto t = support::parse_rfc3339(*expires_text);
    if (!t)
      return std::unexpected(
          command_error(CommandErrorCode::InvalidDate,
                        fmt::format("Invalid expires_at format: {}. Expected ISO 8601.", support::message(t.error()))));
    expires = *t;
  }
  const store::UploadCacheEntry entry{support::Uuid::v4(), path_key(local_path), provider, remote_id, expires,
                                      support::now_utc()};
  constexpr std::string_view lead = "Failed to upsert file cache entry";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  if (auto r = store::upsert_unowned_upload_cache_entry(conn->db(), entry); !r)
    return std::unexpected(store_failure(lead, r.error()));
  // A known pair keeps its first row and id: answer the row as stored, so the
  // id the caller gets names the entry.
  auto stored = store::get_stored_upload_cache_entry(conn->db(), entry.attachment_id, provider);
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
  auto deleted = store::delete_expired_upload_cache_entries(conn->db());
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
      [](std::string provider, std::string local_path, DbState db)
          -> Task<CommandResult<std::optional<UploadCacheEntryDto>>> { co_return get(provider, local_path, *db); },
      arg<std::string>("provider"), arg<std::string>("localPath"), state<store::DatabasePool>("db")));
  registry.add(command(
      "file_cache_cleanup", [](DbState db) -> Task<CommandResult<std::uint64_t>> { co_return cleanup(*db); },
      state<store::DatabasePool>("db")));
}

}  // namespace kestrin
