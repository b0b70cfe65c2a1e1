#include "inverted_index/bit_columns.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

namespace tessel::columns {

namespace {

// Blocks of this size or more start on a huge page and ask for huge pages: a
// count reads a stretch of each of some hundreds of columns 8 KiB apart, and
// with small pages each stretch would need a translation of its own.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t alignment_for(std::size_t bytes) {
  return bytes >= kHugePage ? kHugePage : kAlignment;
}

}  // namespace

void Block::Free::operator()(std::uint64_t* words) const noexcept {
  ::operator delete[](words, std::align_val_t{alignment});
}

Block::Block(std::size_t dim, std::size_t docs)
    : dim_(dim),
      docs_(docs),
      words_(docs / 64),
      words_data_(static_cast<std::uint64_t*>(::operator new[](bytes(), std::align_val_t{alignment_for(bytes())})),
                  Free{alignment_for(bytes())}) {
  // Before the first write: the pages are not there yet.
  if (bytes() >= kHugePage) (void)::madvise(words_data_.get(), bytes(), MADV_HUGEPAGE);
  std::memset(words_data_.get(), 0, bytes());
}

namespace {

// Four 64-bit words side by side: one 256-bit register where the processor
// has them, two 128-bit ones otherwise. Passed by reference only, so no
// function's calling convention depends on the target.
using Lanes = std::uint64_t __attribute__((vector_size(32), may_alias));
// Eight counts and the same as floats.
using Counts = std::uint32_t __attribute__((vector_size(32)));
using Floats = float __attribute__((vector_size(32)));

// Words per pass: the counters of a pass (a plane per bit of the count)
// stay in the first level cache while each column's stretch streams past.
constexpr std::size_t kPassWords = 256;
constexpr std::size_t kPassLanes = kPassWords / 4;
// Counts below 2^32: at most 32 planes.
constexpr std::size_t kMostPlanes = 32;

// For each byte, its eight bits as counts of 0 or 1, lowest bit first.
struct Spread {
  alignas(32) std::array<std::array<std::uint32_t, 8>, 256> bits{};
  constexpr Spread() {
    for (std::size_t byte = 0; byte < 256; ++byte) {
      for (std::size_t b = 0; b < 8; ++b) bits[byte][b] = static_cast<std::uint32_t>((byte >> b) & 1u);
    }
  }
};
constexpr Spread kSpread{};

// Column words 4 * k on: 32-byte aligned, as every block's columns are.
[[gnu::always_inline]] inline void load(Lanes& v, const std::uint64_t* p) noexcept {
  v = *reinterpret_cast<const Lanes*>(__builtin_assume_aligned(p, sizeof(Lanes)));
}

// A carry-save adder: a + b + c = 2 * high + low, bit by bit.
[[gnu::always_inline]] inline void add3(Lanes& high, Lanes& low, const Lanes& a, const Lanes& b,
                                        const Lanes& c) noexcept {
  const Lanes u = a ^ b;
  high = (a & b) | (u & c);
  low = u ^ c;
}

// Adds `carry` (weight 2^from) to the counters at `lane`, planes from..planes.
[[gnu::always_inline]] inline void ripple(Lanes (*plane)[kPassLanes], std::size_t from, std::size_t planes,
                                          std::size_t lane, const Lanes& added) noexcept {
  Lanes carry = added;
  for (std::size_t p = from; p < planes; ++p) {
    const Lanes next = plane[p][lane] & carry;
    plane[p][lane] ^= carry;
    carry = next;
  }
}

// Sixteen columns at a time through a tree of carry-save adders (Harley and
// Seal's counting): the four lowest planes hold the running sum in
// carry-save form, which for single bits is the count's binary form itself,
// and only the sixteens ripple into the higher planes. The columns left over
// ripple in one by one.
[[gnu::always_inline]] inline void count_kernel(std::span<const std::uint64_t* const> columns, std::size_t first_word,
                                                std::size_t words, float* out) noexcept {
  const std::size_t m = columns.size();
  const std::size_t planes = std::min<std::size_t>(kMostPlanes, std::bit_width(m));
  alignas(32) Lanes plane[kMostPlanes][kPassLanes];
  for (std::size_t done = 0; done < words; done += kPassWords) {
    const std::size_t lanes = std::min(kPassWords, words - done) / 4;
    const std::size_t at = first_word + done;
    for (std::size_t p = 0; p < planes; ++p) {
      for (std::size_t l = 0; l < lanes; ++l) plane[p][l] = Lanes{};
    }
    std::size_t c = 0;
    for (; c + 16 <= m; c += 16) {
      const std::uint64_t* const* g = columns.data() + c;
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::size_t w = at + 4 * l;
        Lanes x[16];
        for (std::size_t k = 0; k < 16; ++k) load(x[k], g[k] + w);
        Lanes ones = plane[0][l], twos = plane[1][l], fours = plane[2][l], eights = plane[3][l];
        Lanes twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
        add3(twos_a, ones, ones, x[0], x[1]);
        add3(twos_b, ones, ones, x[2], x[3]);
        add3(fours_a, twos, twos, twos_a, twos_b);
        add3(twos_a, ones, ones, x[4], x[5]);
        add3(twos_b, ones, ones, x[6], x[7]);
        add3(fours_b, twos, twos, twos_a, twos_b);
        add3(eights_a, fours, fours, fours_a, fours_b);
        add3(twos_a, ones, ones, x[8], x[9]);
        add3(twos_b, ones, ones, x[10], x[11]);
        add3(fours_a, twos, twos, twos_a, twos_b);
        add3(twos_a, ones, ones, x[12], x[13]);
        add3(twos_b, ones, ones, x[14], x[15]);
        add3(fours_b, twos, twos, twos_a, twos_b);
        add3(eights_b, fours, fours, fours_a, fours_b);
        add3(sixteens, eights, eights, eights_a, eights_b);
        plane[0][l] = ones;
        plane[1][l] = twos;
        plane[2][l] = fours;
        plane[3][l] = eights;
        ripple(plane, 4, planes, l, sixteens);
      }
    }
    for (; c < m; ++c) {
      for (std::size_t l = 0; l < lanes; ++l) {
        Lanes x;
        load(x, columns[c] + at + 4 * l);
        ripple(plane, 0, planes, l, x);
      }
    }
    // Eight documents per byte of the planes: each plane's byte spread to
    // eight counts of 0 or 1 and added at the plane's weight.
    float* dest = out + 64 * done;
    const std::size_t bytes = lanes * sizeof(Lanes);
    for (std::size_t j = 0; j < bytes; ++j) {
      Counts sum{};
      for (std::size_t p = 0; p < planes; ++p) {
        const auto byte = reinterpret_cast<const unsigned char*>(plane[p])[j];
        Counts bits;
        std::memcpy(&bits, kSpread.bits[byte].data(), sizeof bits);
        sum += bits << static_cast<std::uint32_t>(p);
      }
      const Floats f = __builtin_convertvector(sum, Floats);
      std::memcpy(dest + 8 * j, &f, sizeof f);
    }
  }
}

void portable_kernel(std::span<const std::uint64_t* const> columns, std::size_t first_word, std::size_t words,
                     float* out) noexcept {
  count_kernel(columns, first_word, words, out);
}

__attribute__((target("avx2"))) void avx2_kernel(std::span<const std::uint64_t* const> columns, std::size_t first_word,
                                                 std::size_t words, float* out) noexcept {
  count_kernel(columns, first_word, words, out);
}

using Kernel = void (*)(std::span<const std::uint64_t* const>, std::size_t, std::size_t, float*) noexcept;

struct Choice {
  Kernel kernel;
  const char* name;
};

Choice choose() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return {avx2_kernel, "avx2"};
  return {portable_kernel, "portable"};
}

const Choice& chosen() noexcept {
  static const Choice choice = choose();
  return choice;
}

}  // namespace

void count(std::span<const std::uint64_t* const> columns, std::size_t first_word, std::size_t words, float* out) {
  chosen().kernel(columns, first_word, words, out);
}

void count_portable(std::span<const std::uint64_t* const> columns, std::size_t first_word, std::size_t words,
                    float* out) {
  portable_kernel(columns, first_word, words, out);
}

const char* kernel_name() noexcept {
  return chosen().name;
}

}  // namespace tessel::columns
