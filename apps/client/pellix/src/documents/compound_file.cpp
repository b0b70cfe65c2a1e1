#include "documents/compound_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "documents/spreadsheet.hpp"
#include "support/ascii.hpp"
#include "support/debug_quote.hpp"

namespace pellix::documents {
namespace {

constexpr unsigned char kSignature[8] = {0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1};
constexpr std::uint32_t kEndOfChain = 0xfffffffe;
constexpr std::uint32_t kFree = 0xffffffff;
constexpr std::size_t kHeaderList = 109;  // allocation table sectors listed in the header
constexpr std::uint32_t kMiniSector = 64;
constexpr std::size_t kDirectoryEntry = 128;
constexpr std::uint8_t kStream = 2;
constexpr std::uint8_t kRoot = 5;

std::uint16_t u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

CompoundFileError malformed(std::string message) {
  return CompoundFileError{false, std::move(message)};
}
std::string errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace

std::expected<CompoundFile, CompoundFileError> CompoundFile::open_file(const std::string& path, const Limits& limits,
                                                                       const Deadline& deadline) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(malformed(errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(malformed(errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(malformed("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > limits.max_document_bytes)
    return std::unexpected(
        CompoundFileError{true, fmt::format("file is larger than the limit of {} bytes", limits.max_document_bytes)});
  CompoundFile file(std::move(fd), limits, deadline);
  file.file_size_ = static_cast<std::uint64_t>(st.st_size);
  if (auto ok = file.load(); !ok) return std::unexpected(ok.error());
  return file;
}

std::expected<void, CompoundFileError> CompoundFile::read_at(void* buffer, std::size_t length,
                                                             std::uint64_t offset) const {
  if (offset > file_size_ || length > file_size_ - offset)
    return std::unexpected(malformed("a sector lies past the end of the file"));
  auto* p = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t n = ::pread(fd_.get(), p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(malformed(errno_text(errno)));
    if (n == 0) return std::unexpected(malformed("file shrank while being read"));
    p += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, CompoundFileError> CompoundFile::load() {
  unsigned char header[512];
  if (file_size_ < sizeof header) return std::unexpected(malformed("not a compound file (too short)"));
  if (auto ok = read_at(header, sizeof header, 0); !ok) return ok;
  if (std::memcmp(header, kSignature, sizeof kSignature) != 0) return std::unexpected(malformed("not a compound file"));
  const std::uint16_t shift = u16(header + 0x1e);
  if (shift != 9 && shift != 12)
    return std::unexpected(malformed(fmt::format("sector size 2^{} is not a compound file's", shift)));
  sector_size_ = 1u << shift;
  if (file_size_ < sector_size_) return std::unexpected(malformed("not a compound file (too short)"));
  sectors_ = (file_size_ - sector_size_ + sector_size_ - 1) / sector_size_;
  mini_cutoff_ = u32(header + 0x38);
  const std::uint32_t per_sector = sector_size_ / 4;

  // The allocation table needs one of its sectors for every `per_sector`
  // sectors of the file, and the programs that write these files often
  // give it more (an encrypted workbook of 28 sectors with 3 of them). Each
  // of its sectors is a sector of the file, so a count above the file's
  // sectors describes another file; that bound also keeps the table no
  // larger than the file.
  const std::uint32_t fat_sectors = u32(header + 0x2c);
  if (fat_sectors > sectors_)
    return std::unexpected(CompoundFileError{true, fmt::format("compound file declares {} allocation table sectors, "
                                                               "above the {} sectors the file has",
                                                               fat_sectors, sectors_)});
  std::vector<std::uint32_t> list;
  for (std::size_t i = 0; i < kHeaderList && list.size() < fat_sectors; ++i) list.push_back(u32(header + 0x4c + 4 * i));
  std::uint32_t next = u32(header + 0x44);
  std::vector<unsigned char> sector(sector_size_);
  for (std::uint64_t steps = 0; list.size() < fat_sectors; ++steps) {
    if (next >= sectors_ || steps >= sectors_)
      return std::unexpected(
          malformed(fmt::format("allocation table list ends after {} of its {} sectors", list.size(), fat_sectors)));
    if (auto ok = read_at(sector.data(), sector_size_, (std::uint64_t{next} + 1) * sector_size_); !ok) return ok;
    for (std::uint32_t i = 0; i + 1 < per_sector && list.size() < fat_sectors; ++i)
      list.push_back(u32(sector.data() + 4 * i));
    next = u32(sector.data() + 4 * (per_sector - 1));
  }
  fat_.reserve(std::size_t{fat_sectors} * per_sector);
  for (const std::uint32_t at : list) {
    if (at >= sectors_)
      return std::unexpected(malformed(fmt::format("allocation table sector {} lies past the end of the file", at)));
    if (auto ok = read_at(sector.data(), sector_size_, (std::uint64_t{at} + 1) * sector_size_); !ok) return ok;
    for (std::uint32_t i = 0; i < per_sector; ++i) fat_.push_back(u32(sector.data() + 4 * i));
  }

  // The directory: 128-byte entries along its own chain.
  auto directory = chain(fat_, u32(header + 0x30), sectors_, "the directory");
  if (!directory) return std::unexpected(directory.error());
  // A workbook has a handful of entries; the limit keeps a directory chain
  // spanning the whole file from costing memory in proportion to it.
  if (directory->size() * (sector_size_ / kDirectoryEntry) > limits_.max_entries)
    return std::unexpected(CompoundFileError{
        true, fmt::format("compound file directory lists more than the limit of {} entries", limits_.max_entries)});
  for (const std::uint32_t at : *directory) {
    if (auto ok = read_at(sector.data(), sector_size_, (std::uint64_t{at} + 1) * sector_size_); !ok) return ok;
    for (std::uint32_t off = 0; off + kDirectoryEntry <= sector_size_; off += kDirectoryEntry) {
      const unsigned char* e = sector.data() + off;
      Entry entry;
      const std::size_t name_bytes = std::min<std::size_t>(u16(e + 0x40), 64);
      entry.name =
          utf16le_to_utf8(std::string_view(reinterpret_cast<const char*>(e), name_bytes >= 2 ? name_bytes - 2 : 0));
      entry.type = e[0x42];
      entry.start = u32(e + 0x74);
      entry.size = u32(e + 0x78);
      // Version 3 files may leave garbage in the size's high half.
      if (sector_size_ == 4096) entry.size |= static_cast<std::uint64_t>(u32(e + 0x7c)) << 32;
      entries_.push_back(std::move(entry));
    }
  }
  if (entries_.empty() || entries_.front().type != kRoot)
    return std::unexpected(malformed("compound file has no root entry"));

  const std::uint32_t mini_fat_sectors = u32(header + 0x40);
  if (mini_fat_sectors > 0) {
    auto mini = chain(fat_, u32(header + 0x3c), std::min<std::uint64_t>(mini_fat_sectors, sectors_),
                      "the mini allocation table");
    if (!mini) return std::unexpected(mini.error());
    for (const std::uint32_t at : *mini) {
      if (auto ok = read_at(sector.data(), sector_size_, (std::uint64_t{at} + 1) * sector_size_); !ok) return ok;
      for (std::uint32_t i = 0; i < per_sector; ++i) mini_fat_.push_back(u32(sector.data() + 4 * i));
    }
  }
  return {};
}

std::expected<std::vector<std::uint32_t>, CompoundFileError> CompoundFile::chain(
    const std::vector<std::uint32_t>& table, std::uint32_t start, std::uint64_t max, std::string_view what) const {
  std::vector<std::uint32_t> sectors;
  std::vector<bool> seen(std::min<std::size_t>(table.size(), sectors_ * (sector_size_ / kMiniSector) + 1));
  for (std::uint32_t at = start; at != kEndOfChain && sectors.size() < max;) {
    if (at == kFree && sectors.empty()) break;  // an empty stream
    if (at >= table.size() || at >= seen.size())
      return std::unexpected(malformed(fmt::format("the sector chain of {} points past the end of the file", what)));
    if (seen[at])
      return std::unexpected(
          CompoundFileError{true, fmt::format("the sector chain of {} loops back to sector {} (a chain "
                                              "may visit each of the file's {} sectors once)",
                                              what, at, seen.size())});
    seen[at] = true;
    sectors.push_back(at);
    if ((sectors.size() & 0xfff) == 0 && deadline_->expired())
      return std::unexpected(CompoundFileError{true, deadline_->message()});
    at = table[at];
  }
  return sectors;
}

std::expected<std::string, CompoundFileError> CompoundFile::read_chain(std::uint32_t start, std::uint64_t size,
                                                                       bool mini, std::string_view what) const {
  if (size > limits_.max_entry_bytes)
    return std::unexpected(CompoundFileError{
        true, fmt::format("stream {} is {} bytes, above the limit of {} bytes", what, size, limits_.max_entry_bytes)});
  const std::uint32_t unit = mini ? kMiniSector : sector_size_;
  const std::uint64_t needed = (size + unit - 1) / unit;
  std::string mini_stream;
  if (mini) {
    const Entry& root = entries_.front();
    auto stream = read_chain(root.start, root.size, false, "the mini stream");
    if (!stream) return stream;
    mini_stream = std::move(*stream);
  }
  auto sectors = chain(mini ? mini_fat_ : fat_, start, needed, what);
  if (!sectors) return std::unexpected(sectors.error());
  if (sectors->size() < needed)
    return std::unexpected(malformed(fmt::format("stream {} is truncated: its sectors hold {} of its {} bytes", what,
                                                 std::uint64_t{sectors->size()} * unit, size)));
  std::string out(static_cast<std::size_t>(size), '\0');
  std::uint64_t done = 0;
  for (const std::uint32_t at : *sectors) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(unit, size - done));
    if (mini) {
      const std::uint64_t offset = std::uint64_t{at} * kMiniSector;
      if (offset > mini_stream.size() || n > mini_stream.size() - offset)
        return std::unexpected(malformed(fmt::format("stream {} is truncated: the mini stream ends first", what)));
      std::memcpy(out.data() + done, mini_stream.data() + offset, n);
    } else {
      const std::uint64_t offset = (std::uint64_t{at} + 1) * sector_size_;
      if (offset > file_size_ || n > file_size_ - offset)
        return std::unexpected(
            malformed(fmt::format("stream {} is truncated: the file ends in its sector {}", what, at)));
      if (auto ok = read_at(out.data() + done, n, offset); !ok) return std::unexpected(ok.error());
    }
    done += n;
  }
  return out;
}

bool is_encrypted_package(const std::string& path, const Limits& limits, const Deadline& deadline) {
  auto file = CompoundFile::open_file(path, limits, deadline);
  return file && file->has_stream("EncryptedPackage");
}

bool CompoundFile::has_stream(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.type == kStream && support::ascii::iequals(e.name, name); });
}

std::expected<std::string, CompoundFileError> CompoundFile::read_stream(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.type != kStream || !support::ascii::iequals(e.name, name)) continue;
    const std::string what = support::debug_quote(e.name);
    return read_chain(e.start, e.size, e.size < mini_cutoff_, what);
  }
  return std::unexpected(malformed(fmt::format("no stream {}", support::debug_quote(name))));
}

}  // namespace pellix::documents
