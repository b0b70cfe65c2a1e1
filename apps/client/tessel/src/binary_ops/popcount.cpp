#include "binary_ops/popcount.hpp"

#include <immintrin.h>

#include <cstring>

namespace tessel::binary_ops {

namespace {

inline std::uint64_t load64(const std::byte* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Words first (four independent sums keep the adder busy), then the bytes
// after the last whole word one by one. A macro rather than a helper so that
// each kernel compiles it with its own target's population count.
#define TESSEL_WORDS_THEN_BYTES(a, b, n, i, total)                                                             \
  do {                                                                                                         \
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;                                                              \
    for (; (i) + 32 <= (n); (i) += 32) {                                                                       \
      s0 += static_cast<std::uint64_t>(__builtin_popcountll(load64((a) + (i)) & load64((b) + (i))));           \
      s1 += static_cast<std::uint64_t>(__builtin_popcountll(load64((a) + (i) + 8) & load64((b) + (i) + 8)));   \
      s2 += static_cast<std::uint64_t>(__builtin_popcountll(load64((a) + (i) + 16) & load64((b) + (i) + 16))); \
      s3 += static_cast<std::uint64_t>(__builtin_popcountll(load64((a) + (i) + 24) & load64((b) + (i) + 24))); \
    }                                                                                                          \
    for (; (i) + 8 <= (n); (i) += 8) {                                                                         \
      s0 += static_cast<std::uint64_t>(__builtin_popcountll(load64((a) + (i)) & load64((b) + (i))));           \
    }                                                                                                          \
    (total) += s0 + s1 + s2 + s3;                                                                              \
    for (; (i) < (n); ++(i)) {                                                                                 \
      (total) += static_cast<std::uint64_t>(                                                                   \
          __builtin_popcount(static_cast<unsigned>(std::to_integer<unsigned char>((a)[i] & (b)[i]))));         \
    }                                                                                                          \
  } while (false)

std::uint32_t generic_kernel(const std::byte* a, const std::byte* b, std::size_t n) noexcept {
  std::size_t i = 0;
  std::uint64_t total = 0;
  TESSEL_WORDS_THEN_BYTES(a, b, n, i, total);
  return static_cast<std::uint32_t>(total);
}

__attribute__((target("popcnt"))) std::uint32_t popcnt_kernel(const std::byte* a, const std::byte* b,
                                                              std::size_t n) noexcept {
  std::size_t i = 0;
  std::uint64_t total = 0;
  TESSEL_WORDS_THEN_BYTES(a, b, n, i, total);
  return static_cast<std::uint32_t>(total);
}

__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) std::uint32_t avx512_kernel(const std::byte* a,
                                                                                      const std::byte* b,
                                                                                      std::size_t n) noexcept {
  __m512i acc0 = _mm512_setzero_si512();
  __m512i acc1 = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m512i x0 = _mm512_and_si512(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i));
    const __m512i x1 = _mm512_and_si512(_mm512_loadu_si512(a + i + 64), _mm512_loadu_si512(b + i + 64));
    acc0 = _mm512_add_epi64(acc0, _mm512_popcnt_epi64(x0));
    acc1 = _mm512_add_epi64(acc1, _mm512_popcnt_epi64(x1));
  }
  for (; i + 64 <= n; i += 64) {
    const __m512i x = _mm512_and_si512(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i));
    acc0 = _mm512_add_epi64(acc0, _mm512_popcnt_epi64(x));
  }
  alignas(64) std::uint64_t lanes[8];
  _mm512_store_si512(lanes, _mm512_add_epi64(acc0, acc1));
  std::uint64_t total = 0;
  for (const std::uint64_t lane : lanes) total += lane;
  TESSEL_WORDS_THEN_BYTES(a, b, n, i, total);
  return static_cast<std::uint32_t>(total);
}

// The bit count of each byte of x: its half-bytes looked up in a table.
__attribute__((target("avx2"))) inline __m256i avx2_byte_counts(__m256i x) noexcept {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                         2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(x, low)),
                         _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
}

__attribute__((target("avx2"))) inline __m256i avx2_and(const std::byte* a, const std::byte* b) noexcept {
  return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
}

// 32 bytes at a time; the bytes' counts summed into 64-bit lanes after
// every 64 bytes (at most 16 per byte by then).
__attribute__((target("avx2,popcnt"))) std::uint32_t avx2_kernel(const std::byte* a, const std::byte* b,
                                                                 std::size_t n) noexcept {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = zero;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i both = _mm256_add_epi8(avx2_byte_counts(avx2_and(a + i, b + i)),
                                         avx2_byte_counts(avx2_and(a + i + 32, b + i + 32)));
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(both, zero));
  }
  for (; i + 32 <= n; i += 32) {
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(avx2_byte_counts(avx2_and(a + i, b + i)), zero));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  std::uint64_t total = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  TESSEL_WORDS_THEN_BYTES(a, b, n, i, total);
  return static_cast<std::uint32_t>(total);
}

using Kernel = std::uint32_t (*)(const std::byte*, const std::byte*, std::size_t) noexcept;

struct Choice {
  Kernel kernel;
  const char* name;
};

Choice choose() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq")) {
    return {avx512_kernel, "avx512"};
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return {avx2_kernel, "avx2"};
  if (__builtin_cpu_supports("popcnt")) return {popcnt_kernel, "popcnt"};
  return {generic_kernel, "generic"};
}

const Choice& chosen() noexcept {
  static const Choice choice = choose();
  return choice;
}

}  // namespace

std::uint32_t and_popcount(const std::byte* a, const std::byte* b, std::size_t n) noexcept {
  return chosen().kernel(a, b, n);
}

const char* kernel_name() noexcept {
  return chosen().name;
}

}  // namespace tessel::binary_ops
