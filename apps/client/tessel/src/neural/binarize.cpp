#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "tessel/neural.hpp"

namespace tessel {

namespace {

// Descending order in which NaN sorts after every number, so it never
// becomes a threshold ahead of a real value.
bool greater_nan_last(float a, float b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// Order-keeping keys of floats: a < b exactly when key(a) < key(b) (-0.0
// below +0.0, which no comparison of their values tells apart).
std::uint32_t order_key(float v) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

float from_order_key(std::uint32_t key) noexcept {
  return std::bit_cast<float>((key & 0x80000000u) != 0 ? key & 0x7fffffffu : ~key);
}

// The k-th largest value (k ≥ 1) of `values`, repeated values counted. NaN
// never becomes the threshold: with fewer than k numbers the smallest number
// is taken, and with none the result is NaN (so nothing reaches it).
//
// Found digit by digit on the values' order keys (11, 11 and 10 bits, the
// high ones first): each pass counts the keys that share the digits found so
// far and picks the digit holding the k-th largest (a selection by
// comparisons is several times slower on the rows of a long text). The first
// digits are counted while the keys are made, and only the keys that share
// the digits found so far are kept for the next pass, so after the first
// digit the passes run over a few keys rather than the whole row.
float kth_largest(std::span<const float> values, std::size_t k, std::vector<std::uint32_t>& scratch) {
  constexpr std::array<std::pair<int, int>, 3> kDigits{{{21, 11}, {10, 11}, {0, 10}}};
  std::array<std::uint32_t, 2048> counts{};
  scratch.clear();
  for (float v : values) {
    if (std::isnan(v)) continue;
    const std::uint32_t key = order_key(v);
    scratch.push_back(key);
    ++counts[key >> kDigits[0].first];
  }
  if (scratch.empty()) return std::numeric_limits<float>::quiet_NaN();
  std::size_t rank = std::min(k, scratch.size());  // among the keys kept
  std::uint32_t prefix = 0;
  for (std::size_t pass = 0; pass < kDigits.size(); ++pass) {
    const auto [shift, width] = kDigits[pass];
    const std::uint32_t digit_mask = (1u << width) - 1u;
    if (pass > 0) {
      std::fill(counts.begin(), counts.begin() + (1u << width), 0u);
      for (const std::uint32_t key : scratch) ++counts[(key >> shift) & digit_mask];
    }
    // The kept keys number at least `rank`, so a digit is always found.
    std::uint32_t digit = digit_mask;
    while (rank > counts[digit]) rank -= counts[digit--];
    prefix |= digit << shift;
    if (pass + 1 < kDigits.size()) {
      std::erase_if(scratch, [&](std::uint32_t key) { return ((key >> shift) & digit_mask) != digit; });
    }
  }
  return from_order_key(prefix);
}

}  // namespace

Result<Tensor> kwta_binarize(const Tensor& x, std::uint64_t k) {
  if (x.rank() != 3) return std::unexpected(EngineError::validation("kwta_binarize expects 3D tensor (Batch, Seq, D)"));
  const std::size_t d = x.dim(2);
  if (k > d) {
    return std::unexpected(
        EngineError::validation(fmt::format("k ({}) cannot be greater than dimension size ({})", k, d)));
  }
  Tensor out{x.shape, std::vector<float>(x.data.size(), 0.0f)};
  if (k == 0 || d == 0) return out;
  const std::size_t rows = x.dim(0) * x.dim(1);
  std::vector<std::uint32_t> scratch;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const float> row(x.data.data() + r * d, d);
    const float t = kth_largest(row, static_cast<std::size_t>(k), scratch);
    float* o = out.data.data() + r * d;
    for (std::size_t i = 0; i < d; ++i) o[i] = row[i] >= t ? 1.0f : 0.0f;
  }
  return out;
}

std::vector<float> binarize_top_k(std::span<const float> values, std::uint64_t k) {
  std::vector<float> out(values.size(), 0.0f);
  if (k == 0 || values.empty()) return out;
  std::vector<std::uint32_t> scratch;
  const std::size_t kk = static_cast<std::size_t>(std::min<std::uint64_t>(k, values.size()));
  const float t = kth_largest(values, kk, scratch);
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] >= t ? 1.0f : 0.0f;
  return out;
}

float alphanumeric_ratio(std::string_view text) {
  if (text.empty()) return 0.5f;
  std::size_t count = 0;
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c = 0;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's decoder macro advances its index in its own condition.
    U8_NEXT(s, i, n, c);
    if (c < 0) continue;  // not a character
    const auto cat = u_charType(c);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER ||
        cat == U_OTHER_NUMBER) {
      ++count;
    }
  }
  return static_cast<float>(count) / (static_cast<float>(text.size()) + 0.000000001f);
}

Result<std::vector<float>> Sequencer::combine(std::span<const float> rows, std::size_t n, std::string_view text) const {
  const std::size_t dd = static_cast<std::size_t>(dim);
  if (n == 0) return std::vector<float>(dd, 0.0f);
  if (rows.size() / n != dd || rows.size() % n != 0) {
    return std::unexpected(errors::DimensionMismatch{dd, rows.size() / n});
  }
  if (dd == 0) return std::vector<float>{};
  std::vector<float> unigram(dd, 0.0f), bigram(dd, 0.0f), skipgram(dd, 0.0f);
  // Dimension i is compared with dimension i - 1 of the next row and i - 2
  // of the row after it, wrapping around; the wrapped dimensions are done
  // apart so the main loops run over contiguous memory.
  const std::size_t lead = std::min<std::size_t>(2, dd);
  for (std::size_t j = 0; j < n; ++j) {
    const float* r = rows.data() + j * dd;
    const float* next = rows.data() + ((j + 1) % n) * dd;
    const float* next2 = rows.data() + ((j + 2) % n) * dd;
    for (std::size_t i = 0; i < dd; ++i) unigram[i] += r[i];
    for (std::size_t i = 0; i < lead; ++i) {
      bigram[i] += std::fabs(r[i] - next[(i + dd - 1) % dd]);
      skipgram[i] += std::fabs(r[i] - next2[(i + 2 * dd - 2) % dd]);
    }
    if (dd > 2) {
      for (std::size_t i = 2; i < dd; ++i) bigram[i] += std::fabs(r[i] - next[i - 1]);
      for (std::size_t i = 2; i < dd; ++i) skipgram[i] += std::fabs(r[i] - next2[i - 2]);
    }
  }
  std::vector<float> score(dd);
  for (std::size_t i = 0; i < dd; ++i) score[i] = skipgram[i] * 0.625f + (bigram[i] * 0.875f + unigram[i]);

  const float a = alphanumeric_ratio(text);
  const float s = sparsity_high - a * (sparsity_high - sparsity_low);
  std::uint64_t k = winner_count(s, dim);
  if (k == 0) k = 1;
  if (k > dim) k = dim;

  // Highest score first, lower dimension first among equal scores.
  std::vector<std::uint32_t> order(dd);
  std::iota(order.begin(), order.end(), 0u);
  auto before = [&](std::uint32_t x, std::uint32_t y) {
    if (greater_nan_last(score[x], score[y])) return true;
    if (greater_nan_last(score[y], score[x])) return false;
    return x < y;
  };
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1), order.end(), before);
  std::vector<float> out(dd, 0.0f);
  for (std::size_t i = 0; i < k; ++i) out[order[i]] = 1.0f;
  return out;
}

}  // namespace tessel
