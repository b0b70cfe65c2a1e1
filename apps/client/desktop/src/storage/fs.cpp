#include "kestrin/storage/fs.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kestrin/storage/base.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace {

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

// An id is the stem of a file name in the folder, nothing more.
std::expected<void, AppError> check_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return std::unexpected(AppError::storage(
        fmt::format("Invalid document id {}: ids name a file in the documents folder", support::debug_quote(id))));
  return {};
}

}  // namespace

std::filesystem::path DocumentStore::document_file_path(std::string_view id) const {
  return folder_ / (std::string(id) + ".json");
}

std::expected<std::vector<std::string>, AppError> DocumentStore::list() const {
  std::vector<std::string> ids;
  struct stat st {};
  if (::stat(folder_.c_str(), &st) != 0 && errno == ENOENT) return ids;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return std::unexpected(AppError::storage(io_text(last_error())));
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(AppError::storage(io_text(std::error_code(err, std::generic_category()))));
      break;
    }
    const std::filesystem::path name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Entries of any kind count; only the name decides.
    if (name.extension() != ".json") continue;
    std::string stem = name.stem().string();
    if (!support::utf8::is_valid(stem)) continue;
    ids.push_back(std::move(stem));
  }
  return ids;
}

std::expected<void, AppError> DocumentStore::save(const Document& document) const {
  if (auto ok = check_id(document.id); !ok) return ok;
  if (auto made = ensure_dir(folder_); !made) return std::unexpected(AppError::storage(io_text(made.error())));
  const std::string text = pretty_json(document);
  if (auto written = support::replace_file(document_file_path(document.id), text, 0600); !written)
    return std::unexpected(AppError::storage(io_text(written.error())));
  return {};
}

std::expected<std::optional<Document>, AppError> DocumentStore::load(const std::string& id) const {
  if (auto ok = check_id(id); !ok) return std::unexpected(ok.error());
  auto text = read_text_file(document_file_path(id));
  if (!text) return std::unexpected(AppError::storage(fmt::format("Failed to read document {}: {}", id, text.error())));
  if (!*text) return std::optional<Document>{};
  auto document = support::json::read_from_text<Document>(**text);
  if (!document) return std::unexpected(AppError::from_json_error(document.error()));
  return std::optional<Document>(std::move(*document));
}

std::expected<void, AppError> DocumentStore::remove(const std::string& id) const {
  if (auto ok = check_id(id); !ok) return ok;
  const std::filesystem::path file = document_file_path(id);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(
        AppError::storage(fmt::format("Failed to delete document {}: {}", id, io_text(last_error()))));
  return {};
}

}  // namespace kestrin
