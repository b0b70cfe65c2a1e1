// A minimal compound file writer for tests: 512-byte sectors, one allocation
// table sector (files up to some 60 KiB), one directory sector (at most three
// streams, all at the root), and streams under 4,096 bytes in the mini stream
// as readers expect them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "documents/zip_writer.hpp"

namespace pellix::testing {

struct CompoundStream {
  std::string name;  // ASCII
  std::string data;
};

inline std::string make_compound_file(const std::vector<CompoundStream>& streams) {
  constexpr std::uint32_t kSector = 512, kMini = 64, kCutoff = 4096;
  constexpr std::uint32_t kEnd = 0xfffffffe, kFree = 0xffffffff, kFatSector = 0xfffffffd, kNone = 0xffffffff;
  if (streams.size() > 3) throw std::invalid_argument("at most three streams");

  // The small streams, one after another in 64-byte mini sectors.
  std::string mini_stream;
  std::vector<std::uint32_t> mini_fat;
  std::vector<std::uint32_t> starts(streams.size(), kEnd);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& data = streams[i].data;
    if (data.size() >= kCutoff || data.empty()) continue;
    const auto first = static_cast<std::uint32_t>(mini_stream.size() / kMini);
    const auto count = static_cast<std::uint32_t>((data.size() + kMini - 1) / kMini);
    for (std::uint32_t k = 0; k < count; ++k) mini_fat.push_back(k + 1 < count ? first + k + 1 : kEnd);
    starts[i] = first;
    mini_stream += data;
    mini_stream.resize(std::size_t{first + count} * kMini, '\0');
  }

  // Sector 0 the allocation table, 1 the directory, then the mini allocation
  // table, the mini stream and the large streams.
  std::vector<std::uint32_t> fat{kFatSector, kEnd};
  std::vector<std::string> body(2);
  auto place = [&](std::string data) {
    const auto first = static_cast<std::uint32_t>(fat.size());
    const auto count = static_cast<std::uint32_t>((data.size() + kSector - 1) / kSector);
    for (std::uint32_t k = 0; k < count; ++k) fat.push_back(k + 1 < count ? first + k + 1 : kEnd);
    data.resize(std::size_t{count} * kSector, '\0');
    for (std::uint32_t k = 0; k < count; ++k) body.push_back(data.substr(std::size_t{k} * kSector, kSector));
    return first;
  };
  std::uint32_t mini_fat_start = kEnd, mini_fat_sectors = 0, root_start = kEnd;
  if (!mini_fat.empty()) {
    std::string table;
    for (const auto v : mini_fat) put32(table, v);
    mini_fat_sectors = static_cast<std::uint32_t>((table.size() + kSector - 1) / kSector);
    mini_fat_start = place(table);
    root_start = place(mini_stream);
  }
  for (std::size_t i = 0; i < streams.size(); ++i)
    if (streams[i].data.size() >= kCutoff) starts[i] = place(streams[i].data);
  if (fat.size() > kSector / 4) throw std::invalid_argument("too large for one allocation table sector");

  std::string table;
  for (const auto v : fat) put32(table, v);
  table.resize(kSector, '\xff');
  body[0] = table;

  // The root, then the streams as a chain of right siblings.
  auto entry = [&](std::string_view name, std::uint8_t type, std::uint32_t right, std::uint32_t child,
                   std::uint32_t start, std::uint64_t size) {
    std::string e;
    for (const char c : name) e += c, e += '\0';
    e.resize(64, '\0');
    put16(e, name.empty() ? 0 : static_cast<unsigned>(name.size() * 2 + 2));
    e += static_cast<char>(type);
    e += static_cast<char>(1);  // black
    put32(e, kNone), put32(e, right), put32(e, child);
    e.append(16 + 4 + 16, '\0');  // class id, state, times
    put32(e, start), put32(e, static_cast<std::uint32_t>(size)), put32(e, 0);
    return e;
  };
  std::string directory = entry("Root Entry", 5, kNone, streams.empty() ? kNone : 1, root_start, mini_stream.size());
  for (std::size_t i = 0; i < streams.size(); ++i)
    directory += entry(streams[i].name, 2, i + 1 < streams.size() ? static_cast<std::uint32_t>(i + 2) : kNone, kNone,
                       starts[i], streams[i].data.size());
  while (directory.size() < kSector) directory += entry("", 0, kNone, kNone, kFree, 0);
  body[1] = directory;

  std::string header("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8);
  header.append(16, '\0');
  put16(header, 0x3e), put16(header, 3), put16(header, 0xfffe), put16(header, 9), put16(header, 6);
  header.append(6, '\0');
  put32(header, 0);  // directory sectors (none counted in version 3)
  put32(header, 1);  // allocation table sectors
  put32(header, 1);  // first directory sector
  put32(header, 0);
  put32(header, kCutoff);
  put32(header, mini_fat_start), put32(header, mini_fat_sectors);
  put32(header, kEnd), put32(header, 0);  // no further allocation table list
  put32(header, 0);
  header.resize(kSector, '\xff');

  std::string out = header;
  for (const auto& sector : body) out += sector;
  return out;
}

}  // namespace pellix::testing
