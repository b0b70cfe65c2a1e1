#pragma once
// The perfect hash of the embedded asset table, shared by the generator that
// builds the table and the lookup that reads it. A 64-bit hash key seeds one
// hash of the asset key; its bits choose a bucket and two mixing values, and
// the bucket's displacement pair places the key in its slot. The generator
// runs on the build machine, so both sides read words in the same byte order.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrin::asset_hash {

constexpr std::uint64_t fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

inline std::uint64_t hash(std::string_view key, std::uint64_t seed) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(key.size()) * kMul);
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, key.data() + i, 8);
    h = (h ^ fmix64(w)) * kMul;
    h = (h << 31) | (h >> 33);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, key.data() + i, key.size() - i);
  h ^= fmix64(tail ^ (key.size() - i));
  return fmix64(h);
}

struct Hashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

constexpr Hashes split(std::uint64_t h) {
  return Hashes{static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h),
                static_cast<std::uint32_t>(fmix64(h) >> 32)};
}

// Wrapping 32-bit arithmetic on purpose.
constexpr std::uint32_t displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1, std::uint32_t d2) {
  return d2 + f1 * d1 + f2;
}

}  // namespace kestrin::asset_hash
