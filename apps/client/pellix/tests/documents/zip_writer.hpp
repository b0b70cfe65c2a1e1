// A minimal zip writer for tests, benchmarks and the fuzz drivers: stored or
// deflated entries, a central directory and its end record, nothing else.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::testing {

struct ZipPart {
  std::string name;
  std::string data;
  bool deflate = true;
};

inline void put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

inline std::string raw_deflate(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string make_zip(const std::vector<ZipPart>& parts) {
  std::string out, dir;
  for (const auto& part : parts) {
    const std::string payload = part.deflate ? raw_deflate(part.data) : part.data;
    const auto crc =
        static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(part.data.data()), part.data.size()));
    const auto offset = static_cast<std::uint32_t>(out.size());
    const unsigned method = part.deflate ? 8 : 0;
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, method), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, static_cast<std::uint32_t>(payload.size())),
        put32(out, static_cast<std::uint32_t>(part.data.size()));
    put16(out, static_cast<unsigned>(part.name.size())), put16(out, 0);
    out += part.name;
    out += payload;
    put32(dir, 0x02014b50);
    put16(dir, 20), put16(dir, 20), put16(dir, 0), put16(dir, method), put16(dir, 0), put16(dir, 0);
    put32(dir, crc), put32(dir, static_cast<std::uint32_t>(payload.size())),
        put32(dir, static_cast<std::uint32_t>(part.data.size()));
    put16(dir, static_cast<unsigned>(part.name.size())), put16(dir, 0), put16(dir, 0), put16(dir, 0), put16(dir, 0);
    put32(dir, 0), put32(dir, offset);
    dir += part.name;
  }
  const auto dir_offset = static_cast<std::uint32_t>(out.size());
  out += dir;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, static_cast<unsigned>(parts.size())),
      put16(out, static_cast<unsigned>(parts.size()));
  put32(out, static_cast<std::uint32_t>(dir.size())), put32(out, dir_offset), put16(out, 0);
  return out;
}

}  // namespace pellix::testing
