#include <cblas.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "neural/random.hpp"
#include "tessel/neural.hpp"

namespace tessel {

std::uint64_t winner_count(float sparsity, std::uint64_t n) noexcept {
  const float product = sparsity * static_cast<float>(n);
  if (!(product > 0.0f)) return 0;  // negative or NaN
  if (product >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

void matmul_transposed(std::span<const float> a, std::span<const float> b, std::size_t m, std::size_t k, std::size_t n,
                       std::span<float> out) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m), static_cast<blasint>(n),
              static_cast<blasint>(k), 1.0f, a.data(), static_cast<blasint>(k), b.data(), static_cast<blasint>(k), 0.0f,
              out.data(), static_cast<blasint>(n));
}

void matmul_transposed_row(std::span<const float> a, std::span<const float> b, std::size_t k, std::size_t n,
                           std::span<float> out) {
  // Wide enough that one slice's call costs far more than handing it to a
  // thread; 8,192 columns make four.
  constexpr std::size_t kSliceColumns = 2048;
  const std::size_t slices = (n + kSliceColumns - 1) / kSliceColumns;
  const std::size_t threads = std::min(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()),
                                       tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  if (k == 0 || slices < 2 || threads < 2) {
    matmul_transposed(a, b, 1, k, n, out);
    return;
  }
  tbb::parallel_for(std::size_t{0}, slices, [&](std::size_t s) {
    const std::size_t first = s * kSliceColumns;
    const std::size_t width = std::min(kSliceColumns, n - first);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 1, static_cast<blasint>(width), static_cast<blasint>(k), 1.0f,
                a.data(), static_cast<blasint>(k), b.data() + first * k, static_cast<blasint>(k), 0.0f,
                out.data() + first, static_cast<blasint>(n));
  });
}

void matmul(std::span<const float> a, std::span<const float> b, std::size_t m, std::size_t k, std::size_t n,
            std::span<float> out) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(m), static_cast<blasint>(n),
              static_cast<blasint>(k), 1.0f, a.data(), static_cast<blasint>(k), b.data(), static_cast<blasint>(n), 0.0f,
              out.data(), static_cast<blasint>(n));
}

void matrix_products_on_calling_thread() {
  openblas_set_num_threads(1);
}

namespace {

// Removes from v its components along q_0 … q_{count-1}, one after another,
// each against v as already reduced.
void reduce(float* v, const float* q, std::size_t count, std::size_t a) {
  for (std::size_t i = 0; i < count; ++i) {
    const float* qi = q + i * a;
    const float c = cblas_sdot(static_cast<blasint>(a), v, 1, qi, 1);
    cblas_saxpy(static_cast<blasint>(a), -c, qi, 1, v, 1);
  }
}

bool normalise(float* v, std::size_t a) {
  const float n = std::sqrt(cblas_sdot(static_cast<blasint>(a), v, 1, v, 1));
  if (!(n > 1e-10f)) return false;
  for (std::size_t i = 0; i < a; ++i) v[i] /= n;
  return true;
}

}  // namespace

Result<Tensor> orthonormalize_columns(const Tensor& w) {
  if (w.rank() != 2) return std::unexpected(EngineError::validation("Weight must be 2D for orthogonal init"));
  const std::size_t a = w.dim(0);
  const std::size_t b = w.dim(1);
  // Columns laid end to end, so each is one contiguous vector.
  std::vector<float> cols(a * b);
  for (std::size_t r = 0; r < a; ++r)
    for (std::size_t c = 0; c < b; ++c) cols[c * a + r] = w.data[r * b + c];

  // Blocks of columns are first reduced against every finished column (the
  // same sequence of steps each column would take on its own, done for the
  // block at once so the finished columns are read once per block), then
  // finished one by one.
  constexpr std::size_t kBlock = 32;
  for (std::size_t start = 0; start < b; start += kBlock) {
    const std::size_t end = std::min(b, start + kBlock);
    if (start > 0) {
      tbb::parallel_for(start, end, [&](std::size_t j) { reduce(&cols[j * a], cols.data(), start, a); });
    }
    for (std::size_t j = start; j < end; ++j) {
      float* v = &cols[j * a];
      reduce(v + 0, cols.data() + start * a, j - start, a);
      while (!normalise(v, a)) {
        for (std::size_t i = 0; i < a; ++i) v[i] = neural::uniform_pm1();
        reduce(v, cols.data(), j, a);
      }
    }
  }
  Tensor out{{a, b}, std::vector<float>(a * b)};
  for (std::size_t r = 0; r < a; ++r)
    for (std::size_t c = 0; c < b; ++c) out.data[r * b + c] = cols[c * a + r];
  return out;
}

namespace {
Tensor transposed(const Tensor& w) {
  const std::size_t r = w.dim(0), c = w.dim(1);
  Tensor t{{c, r}, std::vector<float>(r * c)};
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < c; ++j) t.data[j * r + i] = w.data[i * c + j];
  return t;
}
}  // namespace

Projector make_projector(Tensor weight, std::uint64_t k) {
  Projector p;
  if (weight.rank() == 2) {
    p.hyper_dim = weight.dim(0);
    p.input_dim = weight.dim(1);
    if (weight.data.size() == p.hyper_dim * p.input_dim) p.weight_by_input = transposed(weight).data;
  }
  p.weight = std::move(weight);
  p.k = k;
  return p;
}

void project_rows(const Projector& projector, std::span<const float> x, std::size_t rows, std::span<float> out) {
  const std::size_t d = projector.input_dim;
  const std::size_t h = projector.hyper_dim;
  if (projector.weight_by_input.size() == d * h) {
    matmul(x, projector.weight_by_input, rows, d, h, out);
  } else {
    matmul_transposed(x, projector.weight.data, rows, d, h, out);
  }
}

Result<Tensor> init_projector(const Tensor& w) {
  if (w.rank() != 2) return std::unexpected(EngineError::validation("Weight must be 2D for orthogonal init"));
  if (w.dim(0) >= w.dim(1)) return orthonormalize_columns(w);
  auto q = orthonormalize_columns(transposed(w));
  if (!q) return std::unexpected(q.error());
  return transposed(*q);
}

Result<Projector> new_random_projector(std::uint64_t input_dim, std::uint64_t hyper_dim, float sparsity) {
  Tensor drawn{{hyper_dim, input_dim}, std::vector<float>(hyper_dim * input_dim)};
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto& gen = neural::generator();
  for (float& v : drawn.data) v = normal(gen);
  // Transposing, orthonormalising the wide transpose's rows and transposing
  // back is the same as orthonormalising the drawn columns directly.
  auto weight = hyper_dim >= input_dim ? orthonormalize_columns(drawn) : init_projector(drawn);
  if (!weight) return std::unexpected(weight.error());
  return make_projector(std::move(*weight), winner_count(sparsity, hyper_dim));
}

}  // namespace tessel
