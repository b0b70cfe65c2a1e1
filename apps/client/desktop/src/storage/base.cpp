#include "kestrin/storage/base.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/files.hpp"
#include "support/utf8.hpp"

namespace kestrin {

std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& folder) {
  // The missing folders, innermost first.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path at = folder;
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(ENOTDIR, std::generic_category()));
      break;
    }
    if (errno != ENOENT) return std::unexpected(std::error_code(errno, std::generic_category()));
    missing.push_back(at);
    if (!at.has_parent_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another writer may create the same folder at the same moment.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

std::string io_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

std::expected<std::optional<std::string>, std::string> read_text_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(io_text(std::error_code(errno, std::generic_category())));
  }
  auto bytes = support::read_regular_file(path.string(), kStoredFileLimit);
  if (!bytes) {
    switch (bytes.error().kind) {
      case support::FileReadError::Kind::NotRegular: return std::unexpected(std::string("not a regular file"));
      case support::FileReadError::Kind::TooLarge:
        return std::unexpected(fmt::format("larger than {} bytes", kStoredFileLimit));
      case support::FileReadError::Kind::Unreadable: break;
    }
    // A file removed between the two looks reads as missing.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(bytes.error().reason);
  }
  std::string text(bytes->begin(), bytes->end());
  if (!support::utf8::is_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

std::expected<void, AppError> write_json_text(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = ensure_dir(folder); !made)
      return std::unexpected(AppError::storage("Failed to create directory: " + io_text(made.error())));
  }
  if (auto written = support::replace_file(path, text, 0600); !written)
    return std::unexpected(AppError::storage("Failed to write file: " + io_text(written.error())));
  return {};
}

}  // namespace kestrin
