// File helpers of the engine: descriptors and read-only maps as RAII handles,
// whole-file replacement through a temporary file, and the existence and size
// checks that every index file goes through. Every failure is the engine's
// MemoryMappingError carrying the operating system's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fd.hpp"
#include "tessel/error.hpp"

namespace tessel::io {

// Data files are private to the user.
inline constexpr unsigned kFileMode = 0600;
inline constexpr unsigned kFolderMode = 0700;

// The project's descriptor holder, whose close reports the engine's error.
class UniqueFd : public support::UniqueFd {
 public:
  using support::UniqueFd::UniqueFd;
  // Closes now and reports a failure of close itself.
  Result<void> close();
};
// A read-only shared map of a whole file, unmapped on destruction.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  // Opens `path` read-only, reads its length and maps all of it. The
  // descriptor is closed before returning; the map stays valid. With
  // `populate` every page is mapped now, so the readers that follow take no
  // page faults (for maps that are read whole, made off the query path).
  static Result<MappedFile> map(const std::filesystem::path& path, bool populate = false);

  std::span<const std::byte> bytes() const noexcept { return {static_cast<const std::byte*>(data_), size_}; }
  std::size_t size() const noexcept { return size_; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// True when the file's status can be read (any failure counts as missing).
bool exists(const std::filesystem::path& path) noexcept;

// Length of an existing file; 0 when it does not exist; an error when an
// existing file's length cannot be read.
Result<std::uint64_t> size_or_zero(const std::filesystem::path& path);

// Creates the folder and its missing parents (0700) when nothing is there.
Result<void> ensure_folder(const std::filesystem::path& folder);

// Writes all bytes at the descriptor's position, across short writes and
// interruptions.
Result<void> write_all(int fd, std::span<const std::byte> bytes, const std::filesystem::path& target);

// Writes the pieces one after another with gathered writes.
Result<void> write_all_pieces(int fd, std::span<const std::span<const std::byte>> pieces,
                              const std::filesystem::path& target);

// Replaces `path` whole and durably: writes the pieces to a private temporary
// file in the same folder (0600), flushes it to disk, renames it into place
// and flushes the folder. On failure the old file is untouched and the
// temporary file is removed.
Result<void> replace_file(const std::filesystem::path& path, std::span<const std::span<const std::byte>> pieces);

// Writes a private temporary file beside `path` and returns its name; the
// caller renames it with `commit_file` or removes it.
Result<std::filesystem::path> write_temp_beside(const std::filesystem::path& path,
                                                std::span<const std::span<const std::byte>> pieces);
Result<void> commit_file(const std::filesystem::path& temp, const std::filesystem::path& path);

// Flushes the folder holding `path`, so a rename in it survives a crash.
Result<void> sync_folder_of(const std::filesystem::path& path);

// Flushes the file's data to the disk (fdatasync), retried while interrupted.
Result<void> sync_data(int fd, const std::filesystem::path& target);

// Removes the file when it exists.
Result<void> remove_if_exists(const std::filesystem::path& path);

// Sets the file's length (retried while interrupted by a signal).
Result<void> truncate_fd(int fd, std::uint64_t length, const std::filesystem::path& target);

// Creates an empty private file when none exists (for database files, so
// SQLite and its log files inherit the mode).
Result<void> create_private_if_missing(const std::filesystem::path& path);

template <typename T>
std::span<const std::byte> as_bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span<const T>(v));
}

}  // namespace tessel::io
