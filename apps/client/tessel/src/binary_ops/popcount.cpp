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
