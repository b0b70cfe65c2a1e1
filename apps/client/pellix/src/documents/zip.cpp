#include "documents/zip.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>
#include <system_error>

#include <fmt/format.h>

#include "support/ascii.hpp"
#include "support/debug_quote.hpp"

namespace pellix::documents {
namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xffff;
// The central directory is held in memory while it is read: far more than
// the entry limit's worth of names is refused outright.
constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t{64} << 20;
constexpr std::size_t kChunk = 64 * 1024;

enum Method : std::uint16_t { kStored = 0, kDeflate = 8, kBzip2 = 12, kZstd = 93 };

std::uint16_t u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
  return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

ZipError fail(ZipError::Kind kind, std::string message) {
  return ZipError{kind, std::move(message)};
}
ZipError corrupt(std::string message) {
  return fail(ZipError::Kind::Corrupt, std::move(message));
}

std::string name_of(const ZipEntry& e) {
  return support::debug_quote(e.name);
}

// One decompressor behind the same push interface: feed input, take output.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Consumes `in` (advancing it) and appends what it can to `out`; answers
  // whether the stream ended.
  virtual std::expected<bool, ZipError> step(std::string_view& in, std::string& out) = 0;
};

class Inflate final : public Decoder {
 public:
  explicit Inflate(const ZipEntry& e) : entry_(e) { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~Inflate() override {
    if (ok_) inflateEnd(&z_);
  }
  std::expected<bool, ZipError> step(std::string_view& in, std::string& out) override {
    if (!ok_) return std::unexpected(corrupt("could not start the deflate decoder"));
    std::array<char, kChunk> buffer;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 1u << 30));
    z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z_.avail_out = buffer.size();
    const int rc = inflate(&z_, Z_NO_FLUSH);
    in.remove_prefix(in.size() > 0 ? static_cast<std::size_t>(reinterpret_cast<const char*>(z_.next_in) - in.data())
                                   : 0);
    out.append(buffer.data(), buffer.size() - z_.avail_out);
    if (rc == Z_STREAM_END) return true;
    if (rc == Z_OK || rc == Z_BUF_ERROR) return false;
    return std::unexpected(corrupt(fmt::format("entry {}: bad deflate data", name_of(entry_))));
  }

 private:
  const ZipEntry& entry_;
  z_stream z_{};
  bool ok_ = false;
};

class Bunzip final : public Decoder {
 public:
  explicit Bunzip(const ZipEntry& e) : entry_(e) { ok_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK; }
  ~Bunzip() override {
    if (ok_) BZ2_bzDecompressEnd(&b_);
  }
  std::expected<bool, ZipError> step(std::string_view& in, std::string& out) override {
    if (!ok_) return std::unexpected(corrupt("could not start the bzip2 decoder"));
    std::array<char, kChunk> buffer;
    b_.next_in = const_cast<char*>(in.data());
    b_.avail_in = static_cast<unsigned>(std::min<std::size_t>(in.size(), 1u << 30));
    b_.next_out = buffer.data();
    b_.avail_out = buffer.size();
    const int rc = BZ2_bzDecompress(&b_);
    in.remove_prefix(static_cast<std::size_t>(b_.next_in - in.data()));
    out.append(buffer.data(), buffer.size() - b_.avail_out);
    if (rc == BZ_STREAM_END) return true;
    if (rc == BZ_OK) return false;
    return std::unexpected(corrupt(fmt::format("entry {}: bad bzip2 data", name_of(entry_))));
  }

 private:
  const ZipEntry& entry_;
  bz_stream b_{};
  bool ok_ = false;
};

class Unzstd final : public Decoder {
 public:
  explicit Unzstd(const ZipEntry& e) : entry_(e), d_(ZSTD_createDStream()) {
    // A frame may ask for a window of up to 2 GiB; the entry's size bounds
    // what it can need, and the default 128 MiB cap holds anyway.
    if (d_) ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, 27);
  }
  ~Unzstd() override { ZSTD_freeDStream(d_); }
  std::expected<bool, ZipError> step(std::string_view& in, std::string& out) override {
    if (!d_) return std::unexpected(corrupt("could not start the zstd decoder"));
    std::array<char, kChunk> buffer;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(d_, &output, &input);
    in.remove_prefix(input.pos);
    out.append(buffer.data(), output.pos);
    if (ZSTD_isError(rc))
      return std::unexpected(
          corrupt(fmt::format("entry {}: bad zstd data ({})", name_of(entry_), ZSTD_getErrorName(rc))));
    return rc == 0;
  }

 private:
  const ZipEntry& entry_;
  ZSTD_DStream* d_;
};

class Store final : public Decoder {
 public:
  std::expected<bool, ZipError> step(std::string_view& in, std::string& out) override {
    out.append(in);
    in = {};
    return false;
  }
};

}  // namespace

std::string Deadline::message() const {
  if (limit_.count() % 1000 == 0) return fmt::format("time limit of {} s exceeded", limit_.count() / 1000);
  return fmt::format("time limit of {} ms exceeded", limit_.count());
}

std::expected<ZipArchive, ZipError> ZipArchive::open_file(const std::string& path, const Limits& limits,
                                                          const Deadline& deadline) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return std::unexpected(fail(ZipError::Kind::Io, std::error_code(errno, std::generic_category()).message()));
  return open(support::UniqueFd(fd), limits, deadline);
}

std::expected<ZipArchive, ZipError> ZipArchive::open(support::UniqueFd fd, const Limits& limits,
                                                     const Deadline& deadline) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(fail(ZipError::Kind::Io, std::error_code(errno, std::generic_category()).message()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fail(ZipError::Kind::Io, "not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > limits.max_document_bytes)
    return std::unexpected(fail(ZipError::Kind::Limit,
                                fmt::format("file is larger than the limit of {} bytes", limits.max_document_bytes)));
  ZipArchive archive(std::move(fd), limits, deadline);
  archive.file_size_ = static_cast<std::uint64_t>(st.st_size);
  if (auto ok = archive.read_directory(); !ok) return std::unexpected(ok.error());
  return archive;
}

std::expected<void, ZipError> ZipArchive::pread_exact(void* buffer, std::size_t length, std::uint64_t offset) const {
  if (offset > file_size_ || length > file_size_ - offset)
    return std::unexpected(corrupt("record runs past the end of the file"));
  auto* p = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t n = ::pread(fd_.get(), p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fail(ZipError::Kind::Io, std::error_code(errno, std::generic_category()).message()));
    }
    if (n == 0) return std::unexpected(fail(ZipError::Kind::Io, "file shrank while being read"));
    p += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, ZipError> ZipArchive::read_directory() {
  // The end record sits in the last 22 bytes plus a comment of at most 64 KiB.
  if (file_size_ < kEndSize) return std::unexpected(fail(ZipError::Kind::NotZip, "not a zip archive (too short)"));
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size_, kEndSize + kMaxComment);
  std::string tail(tail_size, '\0');
  if (auto ok = pread_exact(tail.data(), tail.size(), file_size_ - tail_size); !ok) return ok;
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::optional<std::size_t> end;
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (u32(t + i) == kEndOfDirectory && i + kEndSize + u16(t + i + 20) <= tail.size()) {
      end = i;
      break;
    }
  }
  if (!end) return std::unexpected(fail(ZipError::Kind::NotZip, "not a zip archive (no end of central directory)"));
  const std::uint64_t end_offset = file_size_ - tail_size + *end;
  const unsigned char* e = t + *end;
  if (u16(e + 4) != 0 || u16(e + 6) != 0)
    return std::unexpected(fail(ZipError::Kind::UnsupportedMethod, "archives split over several disks are not read"));
  std::uint64_t count = u16(e + 10);
  std::uint64_t dir_size = u32(e + 12);
  std::uint64_t dir_offset = u32(e + 16);
  std::uint64_t dir_end_limit = end_offset;

  // ZIP64: a locator right before the end record points at the 64-bit one.
  if (end_offset >= 20) {
    unsigned char loc[20];
    if (auto ok = pread_exact(loc, sizeof loc, end_offset - 20); !ok) return ok;
    if (u32(loc) == kZip64Locator) {
      const std::uint64_t z64 = u64(loc + 8);
      unsigned char rec[56];
      if (z64 >= end_offset - 20 || end_offset - 20 - z64 < sizeof rec)
        return std::unexpected(corrupt("bad ZIP64 end of central directory locator"));
      if (auto ok = pread_exact(rec, sizeof rec, z64); !ok) return ok;
      if (u32(rec) != kZip64End) return std::unexpected(corrupt("bad ZIP64 end of central directory record"));
      count = u64(rec + 32);
      dir_size = u64(rec + 40);
      dir_offset = u64(rec + 48);
      dir_end_limit = z64;
    }
  }
  if (count > limits_.max_entries)
    return std::unexpected(
        fail(ZipError::Kind::Limit,
             fmt::format("archive lists {} entries, above the limit of {} entries", count, limits_.max_entries)));
  if (dir_offset > dir_end_limit || dir_size > dir_end_limit - dir_offset)
    return std::unexpected(corrupt("central directory lies outside the archive"));
  if (dir_size > kMaxDirectoryBytes)
    return std::unexpected(
        fail(ZipError::Kind::Limit,
             fmt::format("central directory is larger than the limit of {} bytes", kMaxDirectoryBytes)));
  std::string dir(dir_size, '\0');
  if (auto ok = pread_exact(dir.data(), dir.size(), dir_offset); !ok) return ok;
  const auto* d = reinterpret_cast<const unsigned char*>(dir.data());
  std::size_t pos = 0;
  entries_.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (dir.size() - pos < 46 || u32(d + pos) != kDirectoryEntry)
      return std::unexpected(corrupt(fmt::format("central directory entry {} is malformed", i)));
    const unsigned char* r = d + pos;
    ZipEntry entry;
    entry.flags = u16(r + 8);
    entry.method = u16(r + 10);
    entry.crc32 = u32(r + 16);
    entry.compressed_size = u32(r + 20);
    entry.size = u32(r + 24);
    const std::size_t name_len = u16(r + 28), extra_len = u16(r + 30), comment_len = u16(r + 32);
    entry.header_offset = u32(r + 42);
    if (dir.size() - pos - 46 < name_len + extra_len + comment_len)
      return std::unexpected(corrupt(fmt::format("central directory entry {} is malformed", i)));
    entry.name.assign(reinterpret_cast<const char*>(r + 46), name_len);
    // Some writers separate folders with backslashes ("xl\\workbook.xml").
    std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
    // The ZIP64 extra field holds, in this order, those of the sizes and the
    // offset that did not fit in 32 bits.
    const unsigned char* x = r + 46 + name_len;
    for (std::size_t at = 0; at + 4 <= extra_len;) {
      const std::uint16_t id = u16(x + at), len = u16(x + at + 2);
      if (at + 4 + len > extra_len) break;
      if (id == 0x0001) {
        const unsigned char* f = x + at + 4;
        std::size_t left = len;
        auto take = [&](std::uint64_t& field) -> bool {
          if (field != 0xffffffffu) return true;
          if (left < 8) return false;
          field = u64(f);
          f += 8;
          left -= 8;
          return true;
        };
        if (!take(entry.size) || !take(entry.compressed_size) || !take(entry.header_offset))
          return std::unexpected(corrupt(fmt::format("entry {}: bad ZIP64 extra field", name_of(entry))));
      }
      at += 4 + len;
    }
    pos += 46 + name_len + extra_len + comment_len;
    entries_.push_back(std::move(entry));
    if ((i & 0xfff) == 0xfff && deadline_->expired())
      return std::unexpected(fail(ZipError::Kind::Limit, deadline_->message()));
  }

  // Where each entry's data starts, from its local header; then no two
  // entries may share bytes, nor reach into the central directory. Shared
  // bytes are how a small archive expands to petabytes.
  for (auto& entry : entries_) {
    unsigned char local[30];
    if (entry.header_offset > dir_offset || dir_offset - entry.header_offset < sizeof local)
      return std::unexpected(corrupt(fmt::format("entry {}: local header lies outside the archive", name_of(entry))));
    if (auto ok = pread_exact(local, sizeof local, entry.header_offset); !ok) return ok;
    if (u32(local) != kLocalHeader)
      return std::unexpected(corrupt(fmt::format("entry {}: bad local header", name_of(entry))));
    entry.data_offset = entry.header_offset + 30 + u16(local + 26) + u16(local + 28);
    if (entry.data_offset > dir_offset || entry.compressed_size > dir_offset - entry.data_offset)
      return std::unexpected(corrupt(fmt::format("entry {}: data runs past the end of the archive", name_of(entry))));
  }
  std::vector<std::size_t> order(entries_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return entries_[a].header_offset < entries_[b].header_offset; });
  for (std::size_t k = 1; k < order.size(); ++k) {
    const ZipEntry& prev = entries_[order[k - 1]];
    const ZipEntry& next = entries_[order[k]];
    if (prev.data_offset + prev.compressed_size > next.header_offset)
      return std::unexpected(corrupt(fmt::format("entries {} and {} overlap", name_of(prev), name_of(next))));
  }
  return {};
}

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].name == name) return i;
  // Package part names compare without regard to ASCII case
  // ("xl/SharedStrings.xml" is the part a relationship names
  // "sharedStrings.xml"); an exact match goes first.
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (support::ascii::iequals(entries_[i].name, name)) return i;
  return std::nullopt;
}

std::expected<std::string, ZipError> ZipArchive::read(std::string_view name) {
  const auto index = find(name);
  if (!index)
    return std::unexpected(fail(ZipError::Kind::NotFound, fmt::format("no entry {}", support::debug_quote(name))));
  return read(*index);
}

std::expected<std::string, ZipError> ZipArchive::read(std::size_t index) {
  std::string out;
  auto ok = read_to(index, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, ZipError> ZipArchive::read_to(std::size_t index,
                                                  const std::function<bool(std::string_view)>& sink) {
  const ZipEntry& entry = entries_.at(index);
  if (entry.encrypted())
    return std::unexpected(fail(ZipError::Kind::Encrypted, fmt::format("entry {} is encrypted", name_of(entry))));
  std::unique_ptr<Decoder> decoder;
  switch (entry.method) {
    case kStored:
      if (entry.compressed_size != entry.size)
        return std::unexpected(corrupt(fmt::format("stored entry {} has two different sizes", name_of(entry))));
      decoder = std::make_unique<Store>();
      break;
    case kDeflate: decoder = std::make_unique<Inflate>(entry); break;
    case kBzip2: decoder = std::make_unique<Bunzip>(entry); break;
    case kZstd: decoder = std::make_unique<Unzstd>(entry); break;
    default:
      return std::unexpected(fail(
          ZipError::Kind::UnsupportedMethod,
          fmt::format("entry {} uses compression method {}, which is not supported", name_of(entry), entry.method)));
  }
  // The declared size is checked before any work; the decoder's output is
  // then held to it, so a lying header cannot make the entry any larger.
  if (entry.size > limits_.max_entry_bytes)
    return std::unexpected(
        fail(ZipError::Kind::Limit, fmt::format("entry {} is {} bytes decompressed, above the limit of {} bytes",
                                                name_of(entry), entry.size, limits_.max_entry_bytes)));
  if (entry.size > limits_.max_total_bytes - std::min(total_read_, limits_.max_total_bytes))
    return std::unexpected(
        fail(ZipError::Kind::Limit,
             fmt::format("archive decompresses to more than the limit of {} bytes", limits_.max_total_bytes)));
  total_read_ += entry.size;

  std::uint64_t produced = 0;
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  std::uint64_t offset = entry.data_offset;
  std::uint64_t remaining = entry.compressed_size;
  std::string in_buffer, out;
  std::string_view in;
  bool ended = false;
  while (true) {
    if (deadline_->expired()) return std::unexpected(fail(ZipError::Kind::Limit, deadline_->message()));
    if (in.empty() && remaining > 0) {
      in_buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk)));
      if (auto ok = pread_exact(in_buffer.data(), in_buffer.size(), offset); !ok) return ok;
      offset += in_buffer.size();
      remaining -= in_buffer.size();
      in = in_buffer;
    }
    const bool no_input = in.empty();
    out.clear();
    auto step = decoder->step(in, out);
    if (!step) return std::unexpected(step.error());
    ended = *step;
    if (out.size() > entry.size - produced)
      return std::unexpected(
          corrupt(fmt::format("entry {} decompresses to more than its declared {} bytes", name_of(entry), entry.size)));
    produced += out.size();
    crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(out.data()), out.size()));
    if (!out.empty() && !sink(out)) return {};
    if (ended) break;
    if (no_input && remaining == 0 && out.empty()) {
      if (entry.method == kStored) break;
      return std::unexpected(corrupt(fmt::format("entry {} ends before its compressed stream does", name_of(entry))));
    }
  }
  if (produced != entry.size)
    return std::unexpected(corrupt(
        fmt::format("entry {} decompresses to {} bytes, not its declared {}", name_of(entry), produced, entry.size)));
  if (crc != entry.crc32)
    return std::unexpected(
        fail(ZipError::Kind::Checksum, fmt::format("entry {} fails its CRC-32 check", name_of(entry))));
  return {};
}

}  // namespace pellix::documents
