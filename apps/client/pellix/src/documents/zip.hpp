// Our own zip archive reader: the central directory (ZIP64 included), entries
// stored or compressed with deflate (zlib), bzip2 (libbz2) or zstd (libzstd),
// CRC-32 checked. Entries written with a data descriptor are read through
// the sizes of the central directory. Encrypted entries and other methods are
// refused, as is an archive whose entries share bytes (the overlapping-entry
// zip bomb) or that lists more entries than the limit.
//
// The archive is read from its descriptor with pread: only the central
// directory and the entry being read are held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/limits.hpp"
#include "support/fd.hpp"

namespace pellix::documents {

struct ZipError {
  enum class Kind {
    Io,                 // the file could not be read
    NotZip,             // no end-of-central-directory record
    Corrupt,            // a record or compressed stream is malformed
    Encrypted,          // an entry needs a password
    UnsupportedMethod,  // a compression method we do not read
    Checksum,           // the CRC-32 of an entry does not match
    Limit,              // a size, count or time limit was hit
    NotFound,           // no entry of that name
  };
  Kind kind = Kind::Corrupt;
  std::string message;
  [[nodiscard]] const std::string& display() const { return message; }
};

struct ZipEntry {
  std::string name;  // as stored, backslashes as slashes (bytes; not necessarily UTF-8)
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;  // of the local header
  std::uint64_t data_offset = 0;    // of the compressed bytes
  [[nodiscard]] bool encrypted() const { return (flags & 0x1) != 0; }
};

class ZipArchive {
 public:
  // Reads the central directory of the archive in `fd` (which the archive
  // keeps). `deadline` must outlive the archive.
  static std::expected<ZipArchive, ZipError> open(support::UniqueFd fd, const Limits& limits, const Deadline& deadline);
  // Opens the regular file at `path` without following a final link or
  // blocking on a FIFO.
  static std::expected<ZipArchive, ZipError> open_file(const std::string& path, const Limits& limits,
                                                       const Deadline& deadline);

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] const ZipEntry& entry(std::size_t index) const { return entries_[index]; }
  // The first entry of that name, else the first whose name differs from it
  // only in ASCII case.
  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const;

  // The whole decompressed entry, checked against its CRC.
  std::expected<std::string, ZipError> read(std::size_t index);
  std::expected<std::string, ZipError> read(std::string_view name);

  // Hands the decompressed bytes to `sink` piece by piece; a sink that answers
  // false ends the read early (then without the CRC check). The CRC is
  // checked when the whole entry went through.
  std::expected<void, ZipError> read_to(std::size_t index, const std::function<bool(std::string_view)>& sink);

 private:
  ZipArchive(support::UniqueFd fd, const Limits& limits, const Deadline& deadline)
      : fd_(std::move(fd)), limits_(limits), deadline_(&deadline) {}
  std::expected<void, ZipError> read_directory();
  std::expected<void, ZipError> pread_exact(void* buffer, std::size_t length, std::uint64_t offset) const;

  support::UniqueFd fd_;
  std::uint64_t file_size_ = 0;
  Limits limits_;
  const Deadline* deadline_;
  std::uint64_t total_read_ = 0;  // decompressed bytes handed out so far
  std::vector<ZipEntry> entries_;
};

}  // namespace pellix::documents
