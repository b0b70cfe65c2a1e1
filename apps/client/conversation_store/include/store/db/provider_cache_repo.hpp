// The upload cache: for each attachment and provider, the reference under
// which the provider already holds the uploaded file, and until when it is
// good, so the file need not be sent again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/access.hpp"
#include "store/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store {

struct UploadCacheEntry {
  support::Uuid id;
  support::Uuid attachment_id;
  // Compared exactly.
  std::string provider;
  std::string provider_file_id;
  // None: the reference does not expire.
  std::optional<support::UtcTime> expires_at;
  support::UtcTime created_at;
  friend bool operator==(const UploadCacheEntry&, const UploadCacheEntry&) = default;
};

// The entry of the pair when its reference is still good. An expired entry
// (its expiry not after now) is deleted and reported as none; a failed
// deletion is returned as the error.
StoreResult<std::optional<UploadCacheEntry>> find_upload_cache_entry(
    db::Database& conn, const support::Uuid& attachment_id, std::string_view provider,
    const support::Clock& clock = support::system_clock());

// The provider's reference of the entry that `find_upload_cache_entry` gives.
StoreResult<std::optional<std::string>> get_upload_cache_entry(db::Database& conn, const support::Uuid& attachment_id,
                                                               std::string_view provider,
                                                               const support::Clock& clock = support::system_clock());

// Inserts the entry, or for a pair already cached keeps the old row's id and
// takes the new reference, expiry and `created_at`. An attachment that does
// not exist fails with a `Database` error.
StoreResult<void> upsert_upload_cache_entry(db::Database& conn, const UploadCacheEntry& entry);
// Like `upsert_upload_cache_entry` for an attachment id that names no stored
// attachment (a file cached by its path): the foreign-key check is off for the
// one statement and on again after, whatever happened. Only outside a
// transaction, where SQLite honours the setting.
StoreResult<void> upsert_unowned_upload_cache_entry(db::Database& conn, const UploadCacheEntry& entry);
// The stored entry of the pair, expired or not.
StoreResult<std::optional<UploadCacheEntry>> get_stored_upload_cache_entry(db::Database& conn,
                                                                           const support::Uuid& attachment_id,
                                                                           std::string_view provider);
// Removes the entries whose expiry has passed; answers how many.
StoreResult<std::int64_t> delete_expired_upload_cache_entries(db::Database& conn,
                                                              const support::Clock& clock = support::system_clock());
// Removes every provider's entry of the attachment.
StoreResult<void> delete_upload_cache_entries(db::Database& conn, const support::Uuid& attachment_id);

}  // namespace store
