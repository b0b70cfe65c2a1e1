#pragma once
// The program's own small JSON files (preferences, stored documents): read
// whole and written whole, pretty-printed with two-space indentation and no
// line feed at the end. Folders are created 0700, files 0600; every write
// goes to a temporary file that is renamed into place, so a reader or a crash
// never sees half a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrin/runtime/app_error.hpp"
#include "support/json.hpp"

namespace kestrin {

// Files of ours are small; anything larger is not one we wrote.
inline constexpr std::uint64_t kStoredFileLimit = 64ull * 1024 * 1024;

// Creates `folder` and every missing folder above it, each 0700; an existing
// folder is left as it is. Fails when a component is not a folder.
std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& folder);

// The system's text of an error, as the stores put it in their messages.
std::string io_text(const std::error_code& error);

// The UTF-8 text of a regular file of at most `kStoredFileLimit` bytes, or
// none when nothing is at `path`. The error is the cause's text.
std::expected<std::optional<std::string>, std::string> read_text_file(const std::filesystem::path& path);

// `read_json`: the record in the file at `path`, or the record type's empty
// default when there is no file. Storage "Failed to read file: " or "Failed
// to parse JSON: " and the cause.
template <class T>
std::expected<T, AppError> read_json(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(AppError::storage("Failed to read file: " + text.error()));
  if (!*text) return T{};
  auto value = support::json::read_from_text<T>(**text);
  if (!value) return std::unexpected(AppError::storage("Failed to parse JSON: " + value.error().display()));
  return std::move(*value);
}

// The record as pretty JSON text.
template <class T>
std::string pretty_json(const T& value) {
  return support::json::to_text(value, support::json::Style::Pretty);
}

// `write_json`: creates the file's folder when missing, then replaces the
// file with the record's pretty JSON text. Storage "Failed to create
// directory: " or "Failed to write file: " and the cause.
std::expected<void, AppError> write_json_text(const std::filesystem::path& path, std::string_view text);
template <class T>
std::expected<void, AppError> write_json(const std::filesystem::path& path, const T& value) {
  return write_json_text(path, pretty_json(value));
}

}  // namespace kestrin
