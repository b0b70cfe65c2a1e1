// The engine's random draws: one generator per thread, seeded by the
// operating system, never by a fixed value.
#pragma once

#include <cstdint>
#include <random>

namespace tessel::neural {

inline std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seq);
  }();
  return gen;
}

// Uniform in [-1, 1): a 23-bit fraction in [0, 1), doubled, minus 1.
inline float uniform_pm1() {
  const auto bits = static_cast<std::uint32_t>(generator()() >> 41);
  return static_cast<float>(bits) / 8388608.0f * 2.0f - 1.0f;
}

}  // namespace tessel::neural
