// The components between the sentence model's token vectors and the
// engine's binary hypervectors: the fixed random expansion (Projector), the
// trainable query weighting (Adapter), the winner-take-all binarisations and
// the Sequencer that folds a text's positions into one hypervector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/error.hpp"
#include "tessel/poison_lock.hpp"
#include "tessel/safetensors.hpp"

namespace tessel {

// ---- projector ----------------------------------------------------------------

struct Projector {
  Tensor weight;  // hyper_dim x input_dim, orthonormal columns
  std::uint64_t k = 0;
  std::uint64_t input_dim = 0;
  std::uint64_t hyper_dim = 0;
  // The weight laid out input_dim x hyper_dim. The matrix library packs
  // this layout into the same panels as the weight's own, about half as
  // fast again, and its products from the packed panels are the same; a
  // product packs the whole weight however few rows it projects. Made by
  // make_projector: a changed weight needs a projector made afresh.
  std::vector<float> weight_by_input;
};

// A projector of `weight` (hyper_dim x input_dim) choosing `k` winners.
Projector make_projector(Tensor weight, std::uint64_t k);

// out (rows x hyper_dim) = x (rows x input_dim) · weightᵀ: the same floats
// as matmul_transposed with the weight, for any number of rows.
void project_rows(const Projector& projector, std::span<const float> x, std::size_t rows, std::span<float> out);

// ⌊sparsity × n⌋ in single precision: negative or NaN gives 0, beyond the
// 64-bit range the largest value.
std::uint64_t winner_count(float sparsity, std::uint64_t n) noexcept;

// Modified Gram-Schmidt over the columns (a ≥ b), in column order; a column
// that vanishes is replaced by a fresh random one reduced the same way.
Result<Tensor> orthonormalize_columns(const Tensor& w);
// Orthonormal columns for a tall (or square) matrix, orthonormal rows for a
// wide one.
Result<Tensor> init_projector(const Tensor& w);
// The start-up projector: a hyper_dim x input_dim normal draw whose columns
// are orthonormalised in order; k = ⌊sparsity × hyper_dim⌋.
Result<Projector> new_random_projector(std::uint64_t input_dim, std::uint64_t hyper_dim, float sparsity);

// ---- adapter ------------------------------------------------------------------

struct Adapter {
  Tensor w_content;
  Tensor w_time;
  Tensor w_type;
  Tensor bypass_strength;
  Tensor gate_linear1_weight;  // d x d
  Tensor gate_linear1_bias;    // d
  Tensor gate_ln_weight;       // d
  Tensor gate_ln_bias;         // d
  Tensor gate_linear2_weight;  // H x d
  Tensor gate_linear2_bias;    // H
  // Replaced by calibration under its own lock while the adapter lock is
  // only held for reading.
  std::unique_ptr<PoisonLock<Tensor>> retrieval_mask = std::make_unique<PoisonLock<Tensor>>();
  std::uint64_t input_dim = 0;
  std::uint64_t hyper_dim = 0;
};

// The eleven tensors in the order they are saved and loaded.
inline constexpr std::string_view kAdapterTensorNames[] = {
    "w_content",           "w_time",           "w_type",
    "bypass_strength",     "retrieval_mask",   "gate_linear1_weight",
    "gate_linear1_bias",   "gate_ln_weight",   "gate_ln_bias",
    "gate_linear2_weight", "gate_linear2_bias"};

Result<std::shared_ptr<Adapter>> init_adapter(std::uint64_t input_dim, std::uint64_t hyper_dim);

// Weights in [0.001, 1] per hypervector dimension for a (B, d) or (B, P, d)
// query: shape (H) when B is 1, else (B, H). The caller holds the adapter
// lock for reading; the mask lock is taken here.
Result<Tensor> adapter_forward(const Adapter& adapter, const Tensor& query);

// One tensor of a parsed file, its bytes read as little-endian 32-bit floats
// whatever element type the file declares.
Result<Tensor> load_named_tensor(const safetensors::File& file, std::string_view name);

// ---- binarisation -----------------------------------------------------------

// Row-wise k-winners-take-all of a (B, S, D) tensor: 1.0 where a value
// reaches the row's k-th largest (ties included), else 0.0.
Result<Tensor> kwta_binarize(const Tensor& x, std::uint64_t k);

// The same over one vector; NaN never wins.
std::vector<float> binarize_top_k(std::span<const float> values, std::uint64_t k);

// ---- sequencer ----------------------------------------------------------------

struct Sequencer {
  std::uint64_t dim = 8192;
  float sparsity_low = 0.05f;
  float sparsity_high = 0.08f;

  // Folds the binary rows of a text (each `dim` wide, `rows` of them laid
  // end to end) into one hypervector with exactly the winner count set.
  Result<std::vector<float>> combine(std::span<const float> rows, std::size_t row_count, std::string_view text) const;
};

// Share of a text's characters (over its bytes) that are alphabetic or
// numeric; 0.5 for the empty text.
float alphanumeric_ratio(std::string_view text);

// ---- matrix helpers -----------------------------------------------------------

// out (m x n) = a (m x k) · bᵀ where b is n x k; row-major.
void matmul_transposed(std::span<const float> a, std::span<const float> b, std::size_t m, std::size_t k, std::size_t n,
                       std::span<float> out);

// matmul_transposed of one row of a (a is 1 x k): with several threads in
// the data-parallel pool, the output columns in fixed slices, each one call
// of the matrix library on one thread. For a single row the library sums
// every output the same way in a slice as in the whole product, so the
// result is matmul_transposed's bit for bit, however many threads.
void matmul_transposed_row(std::span<const float> a, std::span<const float> b, std::size_t k, std::size_t n,
                           std::span<float> out);

// out (m x n) = a (m x k) · b where b is k x n; row-major.
void matmul(std::span<const float> a, std::span<const float> b, std::size_t m, std::size_t k, std::size_t n,
            std::span<float> out);

// Matrix products run on the thread that asks for them, not on the matrix
// library's own pool: for a process that already serves many requests at
// once (the library's pool is one for the process, its threads spin while
// they wait, and one slow thread holds up each product on a busy machine).
void matrix_products_on_calling_thread();

}  // namespace tessel
