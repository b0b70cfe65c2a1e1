#include "tessel/safetensors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "support/json/record.hpp"
#include "support/json/writer.hpp"

namespace tessel {

namespace json = support::json;

bool shape_elements(std::span<const std::size_t> shape, std::size_t& out) noexcept {
  std::size_t n = 1;
  for (std::size_t d : shape) {
    if (d != 0 && n > std::numeric_limits<std::size_t>::max() / d) return false;
    n *= d;
  }
  out = n;
  return true;
}

std::string shape_text(std::span<const std::size_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

namespace safetensors {

namespace {

// Element sizes in bits of the format's element types.
std::size_t dtype_bits(std::string_view dtype) {
  static constexpr std::pair<std::string_view, std::size_t> kTypes[] = {
      {"BOOL", 8}, {"U8", 8},    {"I8", 8},      {"F8_E5M2", 8}, {"F8_E4M3", 8}, {"I16", 16}, {"U16", 16},
      {"F16", 16}, {"BF16", 16}, {"I32", 32},    {"U32", 32},    {"F32", 32},    {"F64", 64}, {"I64", 64},
      {"U64", 64}, {"F4", 4},    {"F6_E2M3", 6}, {"F6_E3M2", 6}, {"F8_E8M0", 8}, {"C64", 64}};
  for (const auto& [name, bits] : kTypes)
    if (name == dtype) return bits;
  return 0;
}

// Headers beyond this are refused before any JSON work.
constexpr std::uint64_t kMaxHeader = 100'000'000;

}  // namespace

const TensorInfo* File::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::expected<File, std::string> File::parse(std::span<const std::byte> bytes) {
  if (bytes.size() < 8) return std::unexpected(std::string("header too small"));
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
  if (n > kMaxHeader) return std::unexpected(fmt::format("header too large: {} bytes", n));
  if (n > bytes.size() - 8) {
    return std::unexpected(fmt::format("invalid header length {}: the file has {} bytes", n, bytes.size()));
  }
  const std::string_view header(reinterpret_cast<const char*>(bytes.data() + 8), static_cast<std::size_t>(n));
  auto parsed = json::parse(header);
  if (!parsed) return std::unexpected(fmt::format("invalid header: {}", parsed.error().display()));
  const json::Object* object = parsed->if_object();
  if (object == nullptr) return std::unexpected(std::string("invalid header: not a JSON object"));

  File file;
  file.data_ = bytes.subspan(8 + static_cast<std::size_t>(n));
  std::vector<const TensorInfo*> by_offset;
  for (const auto& [name, entry] : *object) {
    if (name == "__metadata__") continue;
    const json::Object* fields = entry.if_object();
    if (fields == nullptr) return std::unexpected(fmt::format("invalid header entry for tensor '{}'", name));
    TensorInfo info;
    const json::Value* dtype = entry.find("dtype");
    const json::Value* shape = entry.find("shape");
    const json::Value* offsets = entry.find("data_offsets");
    if (dtype == nullptr || !dtype->is_string() || shape == nullptr || !shape->is_array() || offsets == nullptr ||
        !offsets->is_array() || offsets->if_array()->size() != 2) {
      return std::unexpected(fmt::format("invalid header entry for tensor '{}'", name));
    }
    info.dtype = *dtype->if_string();
    const std::size_t bits = dtype_bits(info.dtype);
    if (bits == 0) return std::unexpected(fmt::format("unknown dtype '{}' of tensor '{}'", info.dtype, name));
    for (const json::Value& d : *shape->if_array()) {
      if (!d.is_u64()) return std::unexpected(fmt::format("invalid shape of tensor '{}'", name));
      info.shape.push_back(static_cast<std::size_t>(*d.if_u64()));
    }
    const auto& o = *offsets->if_array();
    if (!o[0].is_u64() || !o[1].is_u64()) return std::unexpected(fmt::format("invalid offsets of tensor '{}'", name));
    const std::uint64_t begin = *o[0].if_u64();
    const std::uint64_t end = *o[1].if_u64();
    if (begin > end || end > file.data_.size()) {
      return std::unexpected(fmt::format("offsets [{}, {}] of tensor '{}' lie outside the {}-byte data area", begin,
                                         end, name, file.data_.size()));
    }
    info.begin = static_cast<std::size_t>(begin);
    info.end = static_cast<std::size_t>(end);
    std::size_t elements = 0;
    if (!shape_elements(info.shape, elements) || elements > std::numeric_limits<std::size_t>::max() / bits) {
      return std::unexpected(fmt::format("shape of tensor '{}' overflows", name));
    }
    const std::size_t want_bits = elements * bits;
    if (want_bits % 8 != 0 || want_bits / 8 != info.end - info.begin) {
      return std::unexpected(fmt::format("tensor '{}' has {} bytes where its shape {} of {} needs {}", name,
                                         info.end - info.begin, shape_text(info.shape), info.dtype,
                                         fmt::format("{}{}", want_bits / 8, want_bits % 8 ? "+" : "")));
    }
    auto [it, inserted] = file.tensors_.emplace(name, std::move(info));
    by_offset.push_back(&it->second);
  }
  // The ranges must tile the data area exactly.
  std::sort(by_offset.begin(), by_offset.end(), [](const TensorInfo* a, const TensorInfo* b) {
    return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
  });
  std::size_t at = 0;
  for (const TensorInfo* t : by_offset) {
    if (t->begin != at) return std::unexpected(fmt::format("tensor data ranges leave a gap or overlap at byte {}", at));
    at = t->end;
  }
  if (at != file.data_.size()) {
    return std::unexpected(fmt::format("the data area has {} bytes but the tensors cover {}", file.data_.size(), at));
  }
  return file;
}

std::expected<std::vector<std::byte>, std::string> encode_f32(std::span<const NamedTensor> tensors) {
  std::vector<const NamedTensor*> order;
  for (const auto& t : tensors) order.push_back(&t);
  std::sort(order.begin(), order.end(), [](const NamedTensor* a, const NamedTensor* b) { return a->name < b->name; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order[i]->name == order[i - 1]->name)
      return std::unexpected(fmt::format("tensor '{}' given twice", order[i]->name));
  }

  std::string header;
  json::Writer w(header);
  w.begin_object();
  std::size_t offset = 0;
  for (const NamedTensor* t : order) {
    std::size_t elements = 0;
    if (!shape_elements(t->shape, elements) || elements != t->values.size()) {
      return std::unexpected(fmt::format("tensor '{}' holds {} values but its shape {} needs another count", t->name,
                                         t->values.size(), shape_text(t->shape)));
    }
    w.key(t->name);
    w.begin_object();
    w.key("dtype");
    w.string("F32");
    w.key("shape");
    w.begin_array();
    for (std::size_t d : t->shape) w.u64(d);
    w.end_array();
    w.key("data_offsets");
    w.begin_array();
    w.u64(offset);
    w.u64(offset + elements * 4);
    w.end_array();
    w.end_object();
    offset += elements * 4;
  }
  w.end_object();
  header.append((8 - header.size() % 8) % 8, ' ');

  std::vector<std::byte> out(8 + header.size() + offset);
  std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::byte>((n >> (8 * i)) & 0xff);
  std::memcpy(out.data() + 8, header.data(), header.size());
  std::byte* p = out.data() + 8 + header.size();
  static_assert(std::endian::native == std::endian::little, "the format stores little-endian floats");
  for (const NamedTensor* t : order) {
    if (!t->values.empty()) std::memcpy(p, t->values.data(), t->values.size() * 4);
    p += t->values.size() * 4;
  }
  return out;
}

}  // namespace safetensors

}  // namespace tessel
