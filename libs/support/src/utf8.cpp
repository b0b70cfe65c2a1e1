#include "support/utf8.hpp"

#include "utf8_sequence.hpp"

#include <cstddef>

namespace support::utf8 {

namespace {

// Length of the sequence that starts at `p`: the whole sequence when it is
// well formed (`complete` set), else its maximal subpart (at least 1).
std::size_t sequence_length(const unsigned char* p, std::size_t n, bool& complete) noexcept {
  complete = false;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    complete = true;
    return 1;
  }
  int trailing = 0;
  unsigned char first_lo = 0x80;
  unsigned char first_hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    trailing = 1;
  } else if (b0 == 0xE0) {
    trailing = 2;
    first_lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    trailing = 2;
  } else if (b0 == 0xED) {
    trailing = 2;
    first_hi = 0x9F;
  } else if (b0 == 0xF0) {
    trailing = 3;
    first_lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    trailing = 3;
  } else if (b0 == 0xF4) {
    trailing = 3;
    first_hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (int k = 0; k < trailing; ++k, ++i) {
    if (i >= n) return i;
    const unsigned char lo = k == 0 ? first_lo : 0x80;
    const unsigned char hi = k == 0 ? first_hi : 0xBF;
    if (p[i] < lo || p[i] > hi) return i;
  }
  complete = true;
  return i;
}

}  // namespace

std::size_t sequence_length(std::string_view rest, bool& well_formed) noexcept {
  return sequence_length(reinterpret_cast<const unsigned char*>(rest.data()), rest.size(), well_formed);
}

bool is_valid(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs are the common case.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    bool complete = false;
    const std::size_t len = sequence_length(p + i, n - i, complete);
    if (!complete) return false;
    i += len;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    bool complete = false;
    const std::size_t len = sequence_length(p + i, n - i, complete);
    if (complete) out.append(bytes.substr(i, len));
    else out.append(kReplacement);
    i += len;
  }
  return out;
}

}  // namespace support::utf8
