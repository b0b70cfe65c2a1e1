#include <cblas.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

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

namespace {

// Wide enough that one slice's call costs far more than handing it to a
// thread; 8,192 columns make four.
constexpr std::size_t kSliceColumns = 2048;

// Whether n output columns are worth taking in slices over the data-parallel
// pool: more than one slice, and more than one thread to take them.
bool worth_slicing(std::size_t n) {
  const std::size_t threads = std::min(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()),
                                       tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  return n > kSliceColumns && threads >= 2;
}

// slice(first, width) for each fixed slice of n output columns, on the pool.
template <class Slice>
void in_column_slices(std::size_t n, const Slice& slice) {
  const std::size_t slices = (n + kSliceColumns - 1) / kSliceColumns;
  tbb::parallel_for(std::size_t{0}, slices, [&](std::size_t s) {
    const std::size_t first = s * kSliceColumns;
    slice(first, std::min(kSliceColumns, n - first));
  });
}

}  // namespace

void matmul_transposed_row(std::span<const float> a, std::span<const float> b, std::size_t k, std::size_t n,
                           std::span<float> out) {
  if (k == 0 || !worth_slicing(n)) {
    matmul_transposed(a, b, 1, k, n, out);
    return;
  }
  in_column_slices(n, [&](std::size_t first, std::size_t width) {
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

namespace {

void project_whole(const Projector& projector, std::span<const float> x, std::size_t rows, std::span<float> out) {
  const std::size_t d = projector.input_dim;
  const std::size_t h = projector.hyper_dim;
  if (projector.weight_by_input.size() == d * h) {
    matmul(x, projector.weight_by_input, rows, d, h, out);
  } else {
    matmul_transposed(x, projector.weight.data, rows, d, h, out);
  }
}

// The projection in column slices of the input x hyper layout over the
// pool, each one call of the matrix library.
void project_in_slices(const Projector& projector, std::span<const float> x, std::size_t rows, std::span<float> out) {
  const auto d = static_cast<blasint>(projector.input_dim);
  const std::size_t h = projector.hyper_dim;
  in_column_slices(h, [&](std::size_t first, std::size_t width) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(rows), static_cast<blasint>(width), d,
                1.0f, x.data(), d, projector.weight_by_input.data() + first, static_cast<blasint>(h), 0.0f,
                out.data() + first, static_cast<blasint>(h));
  });
}

// Whether the sliced projection of every row count up to
// kMostRowsInSlices gives the whole product's floats with this weight and
// the matrix library's kernel for this processor. The kernels tried sum a
// few rows' outputs the same way in a slice as in the whole product and
// some sum more rows otherwise; a kernel not tried may differ sooner, so
// it is checked here, on fixed rows, rather than assumed.
bool slices_match_whole(const Projector& projector) {
  const std::size_t d = projector.input_dim;
  const std::size_t h = projector.hyper_dim;
  if (d == 0 || h <= kSliceColumns || projector.weight_by_input.size() != d * h) return false;
  std::mt19937 rng(20240611);  // its own, so the engine's draws stay as they were
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> x(Projector::kMostRowsInSlices * d);
  for (float& v : x) v = normal(rng);
  std::vector<float> whole, sliced;
  for (std::size_t rows = 1; rows <= Projector::kMostRowsInSlices; ++rows) {
    const std::span<const float> some(x.data(), rows * d);
    whole.assign(rows * h, 0.0f);
    sliced.assign(rows * h, std::numeric_limits<float>::quiet_NaN());
    project_whole(projector, some, rows, whole);
    project_in_slices(projector, some, rows, sliced);
    if (std::memcmp(whole.data(), sliced.data(), whole.size() * sizeof(float)) != 0) return false;
  }
  return true;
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
  p.slices_match = slices_match_whole(p);
  return p;
}

void project_rows(const Projector& projector, std::span<const float> x, std::size_t rows, std::span<float> out) {
  if (projector.slices_match && rows >= 1 && rows <= Projector::kMostRowsInSlices &&
      worth_slicing(projector.hyper_dim)) {
    project_in_slices(projector, x, rows, out);
  } else {
    project_whole(projector, x, rows, out);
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
