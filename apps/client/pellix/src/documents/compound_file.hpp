// Our own reader of compound files (the container of .xls workbooks): the
// header, the sector allocation table (through the header's list and its
// continuation sectors), the directory, and streams read along their sector
// chains, from the mini stream when small. Every chain is held to the number
// of sectors the file has (a looping chain is an error, not a hang), and
// every declared size and count to the file's size and the limits.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "documents/limits.hpp"
#include "support/fd.hpp"

namespace pellix::documents {

// What a reader says of a document that only opens with its password.
inline constexpr std::string_view kEncryptedDocument = "the document is encrypted";

struct CompoundFileError {
  bool limit = false;  // a size or time limit, not a malformed file
  std::string message;
};

class CompoundFile {
 public:
  // Opens the regular file at `path` without following a final link or
  // blocking on a FIFO. `deadline` must outlive the file.
  static std::expected<CompoundFile, CompoundFileError> open_file(const std::string& path, const Limits& limits,
                                                                  const Deadline& deadline);

  // The whole stream of that name (compared without regard to ASCII case),
  // anywhere in the directory.
  std::expected<std::string, CompoundFileError> read_stream(std::string_view name) const;
  [[nodiscard]] bool has_stream(std::string_view name) const;

 private:
  struct Entry {
    std::string name;  // UTF-8
    std::uint8_t type = 0;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
  };
  CompoundFile(support::UniqueFd fd, const Limits& limits, const Deadline& deadline)
      : fd_(std::move(fd)), limits_(limits), deadline_(&deadline) {}
  std::expected<void, CompoundFileError> load();
  std::expected<void, CompoundFileError> read_at(void* buffer, std::size_t length, std::uint64_t offset) const;
  // The sectors of a chain, in order, at most `max` of them.
  std::expected<std::vector<std::uint32_t>, CompoundFileError> chain(const std::vector<std::uint32_t>& table,
                                                                     std::uint32_t start, std::uint64_t max,
                                                                     std::string_view what) const;
  std::expected<std::string, CompoundFileError> read_chain(std::uint32_t start, std::uint64_t size, bool mini,
                                                           std::string_view what) const;

  support::UniqueFd fd_;
  Limits limits_;
  const Deadline* deadline_;
  std::uint64_t file_size_ = 0;
  std::uint32_t sector_size_ = 512;
  std::uint64_t sectors_ = 0;  // whole sectors after the header
  std::uint32_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::vector<Entry> entries_;
};

// Whether the file is an office package (.docx, .xlsx, .xlsb, .pptx, ...)
// encrypted with a password: the package then lies, encrypted, in the
// "EncryptedPackage" stream of a compound file.
bool is_encrypted_package(const std::string& path, const Limits& limits, const Deadline& deadline);

}  // namespace pellix::documents
