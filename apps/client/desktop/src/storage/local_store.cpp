#include "kestrin/storage/local_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrin/storage/base.hpp"
#include "support/debug_quote.hpp"
#include "support/fd.hpp"

namespace kestrin {

std::string StoreInitError::debug() const {
  if (error_) return "Store(" + error_->debug() + ")";
  return "AppDataDir(" + support::debug_quote(text_) + ")";
}

std::expected<store::DatabasePool, StoreInitError> open_local_store(
    const std::expected<std::filesystem::path, std::string>& data_dir, store::PoolSettings settings) {
  if (!data_dir) return std::unexpected(StoreInitError::app_data_dir(data_dir.error()));
  const std::filesystem::path file = *data_dir / "conversations.db";
  if (auto made = ensure_dir(file.parent_path()); !made)
    return std::unexpected(StoreInitError::app_data_dir(io_text(made.error())));
  // The web view's data lives below this folder too, and the toolkit may
  // have made it (open to others) before this step: it is ours, so it is
  // made private whoever made it.
  struct stat st {};
  if (::stat(data_dir->c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::chmod(data_dir->c_str(), st.st_mode & 0700);
  // Created private before SQLite sees it; an existing file keeps its mode.
  // When this fails the pool reports why it cannot open the file.
  support::UniqueFd created(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  created.reset();
  auto pool = store::DatabasePool::build(file, settings);
  if (!pool) return std::unexpected(StoreInitError::store(std::move(pool.error())));
  return std::move(*pool);
}

}  // namespace kestrin
