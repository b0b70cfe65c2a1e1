// Reading whole files. `read_regular_file` is for files a user or a peer
// named: only a regular file, and only up to a limit, so that a stray path (a
// folder, a pipe, a device, a huge file) can neither block the caller nor fill
// memory. `read_file` is for the program's own files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace support {

// Why a file could not be read, for both readers below.
struct FileReadError {
  enum class Kind {
    Unreadable,  // missing, no access, or a read error
    NotRegular,  // a folder, pipe, device or socket (or a link, when links are refused)
    TooLarge,    // above the limit, also when it grew while being read
  };
  Kind kind = Kind::Unreadable;
  std::string reason;    // for Unreadable: the system's text
  bool opened = false;   // for Unreadable: false when opening failed, true when reading did
  std::error_code code;  // for Unreadable: the system's error, when the system gave one
  [[nodiscard]] const std::string& message() const { return reason; }
};

enum class Links {
  follow,  // the named file may be a symbolic link to a regular file
  refuse,  // a symbolic link in the last component is NotRegular
};

// The bytes of the regular file at `path`, at most `limit` bytes. The size is
// checked before the file is opened, on the opened file and while reading.
// Opened without blocking, so a path replaced by a pipe after the first check
// is refused, not waited on.
std::expected<std::vector<std::uint8_t>, FileReadError> read_regular_file(const std::string& path, std::uint64_t limit,
                                                                          Links links = Links::follow);

// The whole content of the file at `path`; a failure is `Unreadable`.
std::expected<std::string, FileReadError> read_file(const std::filesystem::path& path);

// Replaces the file at `path` whole and durably: the bytes go to a temporary
// file in the same folder (created with `mode`, 0600 by default), are flushed
// to disk, and the temporary file is renamed into place before the folder is
// flushed. Readers see the old file or the whole new one, never a part. A
// symbolic link at `path` is replaced itself; its target is never written.
// On failure the old file is untouched and the temporary file is gone.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes, unsigned mode = 0600);

// The same for text.
inline std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view text,
                                                         unsigned mode = 0600) {
  return replace_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace support
