#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel::binary_ops {

// Number of bits set in both a[0..n) and b[0..n), counted a 64-bit word at a
// time with the widest population count the processor offers.
std::uint32_t and_popcount(const std::byte* a, const std::byte* b, std::size_t n) noexcept;

// Name of the kernel chosen for this processor ("avx512", "avx2", "popcnt", "generic").
const char* kernel_name() noexcept;

}  // namespace tessel::binary_ops
