// The set bits of a block of documents stored column by column: for each bit
// position, one bit per document of the block. Counting a query's shared bits
// then reads only the columns of its set bits, a stretch of each at a time,
// and adds them up in bit-sliced counters, with no scattered writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tessel::columns {

// A block's documents come in whole multiples of this (one 256-bit word).
inline constexpr std::size_t kDocsPerWord = 256;
// Columns start on this boundary (a cache line; 256-bit loads need 32).
inline constexpr std::size_t kAlignment = 64;

// Columns of `dim` bit positions over `docs` documents, all bits clear at
// first. Bit t of a column (word t / 64, bit t % 64) is document t of the
// block.
class Block {
 public:
  Block(std::size_t dim, std::size_t docs);
  std::size_t docs() const noexcept { return docs_; }
  std::size_t dim() const noexcept { return dim_; }
  std::size_t bytes() const noexcept { return dim_ * words_ * sizeof(std::uint64_t); }
  const std::uint64_t* column(std::size_t d) const noexcept { return words_data_.get() + d * words_; }
  void set(std::size_t d, std::size_t doc) noexcept {
    words_data_[d * words_ + doc / 64] |= std::uint64_t{1} << (doc % 64);
  }

 private:
  std::size_t dim_;
  std::size_t docs_;
  std::size_t words_;
  struct Free {
    void operator()(std::uint64_t* words) const noexcept;
  };
  std::unique_ptr<std::uint64_t[], Free> words_data_;
};

// For each of the 64-bit words [first_word, first_word + words) of the given
// columns (each starting on a kAlignment boundary; first_word and words
// multiples of 4), the number of columns with each bit set:
// out[64 * (w - first_word) + b] for bit b of word w, as floats.
void count(std::span<const std::uint64_t* const> columns, std::size_t first_word, std::size_t words, float* out);

// The same with the portable kernel, whatever the processor offers.
void count_portable(std::span<const std::uint64_t* const> columns, std::size_t first_word, std::size_t words,
                    float* out);

// Name of the kernel `count` uses on this processor ("avx2", "portable").
const char* kernel_name() noexcept;

}  // namespace tessel::columns
