// The vector of a text in the crash test: a deterministic function of the
// text, so any row can be checked against the vector it points at.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tessel_crash {

inline constexpr std::size_t kDim = 256;

inline std::vector<float> vector_of(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::vector<float> v(kDim, 0.0f);
  for (int k = 0; k < 24; ++k) {
    h += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = h;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    v[(z ^ (z >> 31)) % kDim] = 1.0f;
  }
  return v;
}

}  // namespace tessel_crash
