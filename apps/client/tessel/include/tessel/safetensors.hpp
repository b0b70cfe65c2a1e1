// Our reader and writer of the safetensors weight format: an unsigned 64-bit
// little-endian header length, a JSON header naming each tensor's element
// type, shape and byte range, then the data area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/error.hpp"

namespace tessel {

// A dense 32-bit float tensor on the central processor, rows first.
struct Tensor {
  std::vector<std::size_t> shape;
  std::vector<float> data;

  std::size_t rank() const noexcept { return shape.size(); }
  std::size_t dim(std::size_t i) const noexcept { return shape[i]; }
  friend bool operator==(const Tensor&, const Tensor&) = default;
};

// Number of elements a shape holds; false when the product overflows.
bool shape_elements(std::span<const std::size_t> shape, std::size_t& out) noexcept;

// "[8192, 768]"
std::string shape_text(std::span<const std::size_t> shape);

namespace safetensors {

struct TensorInfo {
  std::string dtype;
  std::vector<std::size_t> shape;
  std::size_t begin = 0;  // byte range within the data area
  std::size_t end = 0;
};

// A parsed file: the header's table over a view of the caller's bytes.
class File {
 public:
  // Checks the header length against the buffer, the header's JSON, every
  // element type, that each byte range matches its shape and lies inside
  // the data area, and that the ranges cover the data area without gaps or
  // overlaps. The error text describes the first fault.
  static std::expected<File, std::string> parse(std::span<const std::byte> bytes);

  const std::map<std::string, TensorInfo, std::less<>>& tensors() const noexcept { return tensors_; }
  const TensorInfo* find(std::string_view name) const;
  std::span<const std::byte> data(const TensorInfo& info) const {
    return data_.subspan(info.begin, info.end - info.begin);
  }

 private:
  std::map<std::string, TensorInfo, std::less<>> tensors_;
  std::span<const std::byte> data_;
};

struct NamedTensor {
  std::string name;
  std::span<const std::size_t> shape;
  std::span<const float> values;
};

// Encodes F32 tensors, laid out and listed in ascending byte order of their
// names, with no metadata member. Fails when a tensor's value count does not
// match its shape or a name repeats.
std::expected<std::vector<std::byte>, std::string> encode_f32(std::span<const NamedTensor> tensors);

}  // namespace safetensors

}  // namespace tessel
