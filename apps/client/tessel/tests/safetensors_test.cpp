// Our safetensors reader and writer: the layout written, and the bounds the
// reader enforces on untrusted files.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tessel/neural.hpp"
#include "tessel/safetensors.hpp"

namespace {

using namespace tessel;

std::vector<std::byte> file_of(const std::string& header, std::size_t data_bytes) {
  std::vector<std::byte> out(8 + header.size() + data_bytes);
  const std::uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  std::memcpy(out.data() + 8, header.data(), header.size());
  return out;
}

TEST(Safetensors, WriterSortsByNamePadsTheHeaderAndReadsBack) {
  const std::vector<std::size_t> s2{2, 3}, s1{1};
  const std::vector<float> a{1, 2, 3, 4, 5, 6}, b{7.5f};
  const safetensors::NamedTensor tensors[] = {{"zeta", s2, a}, {"alpha", s1, b}};
  auto bytes = safetensors::encode_f32(tensors);
  ASSERT_TRUE(bytes) << bytes.error();
  std::uint64_t n = 0;
  std::memcpy(&n, bytes->data(), 8);
  EXPECT_EQ(n % 8, 0u);
  const std::string header(reinterpret_cast<const char*>(bytes->data() + 8), n);
  EXPECT_EQ(header.substr(0, header.find_last_not_of(' ') + 1),
            R"({"alpha":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
            R"("zeta":{"dtype":"F32","shape":[2,3],"data_offsets":[4,28]}})");
  EXPECT_EQ(bytes->size(), 8 + n + 28);

  auto file = safetensors::File::parse(*bytes);
  ASSERT_TRUE(file) << file.error();
  const auto* z = file->find("zeta");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->shape, s2);
  std::vector<float> back(6);
  std::memcpy(back.data(), file->data(*z).data(), 24);
  EXPECT_EQ(back, a);
}

TEST(Safetensors, WriterRefusesCountsThatDoNotFitTheShape) {
  const std::vector<std::size_t> shape{2, 2};
  const std::vector<float> three{1, 2, 3};
  const safetensors::NamedTensor t[] = {{"w", shape, three}};
  EXPECT_FALSE(safetensors::encode_f32(t));
}

TEST(Safetensors, ReaderRefusesMalformedFiles) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
  };
  auto huge_len = file_of("{}", 0);
  const std::uint64_t big = 1ull << 40;
  std::memcpy(huge_len.data(), &big, 8);
  auto beyond = file_of("{}", 0);
  const std::uint64_t ten = 10;
  std::memcpy(beyond.data(), &ten, 8);
  const Case cases[] = {
      {"shorter than the length field", std::vector<std::byte>(5)},
      {"header length beyond the file", beyond},
      {"absurd header length", huge_len},
      {"header not JSON", file_of("{nope", 0)},
      {"header not an object", file_of("[1]", 0)},
      {"unknown dtype", file_of(R"({"w":{"dtype":"Q7","shape":[1],"data_offsets":[0,4]}})", 4)},
      {"offsets past the data area", file_of(R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 8)},
      {"begin after end", file_of(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", 8)},
      {"size not matching the shape", file_of(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8)},
      {"shape product overflows",
       file_of(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,0]}})", 0)},
      {"gap between tensors", file_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                                      R"("b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
                                      12)},
      {"overlapping tensors", file_of(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                                      R"("b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                                      8)},
      {"trailing bytes not covered", file_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 8)},
      {"entry without offsets", file_of(R"({"a":{"dtype":"F32","shape":[1]}})", 4)},
  };
  for (const auto& c : cases) {
    auto r = safetensors::File::parse(c.bytes);
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << c.name;
    }
  }
}

TEST(Safetensors, ReaderAcceptsOtherElementTypesAndMetadata) {
  auto bytes = file_of(R"({"__metadata__":{"k":"v"},"h":{"dtype":"F16","shape":[3],"data_offsets":[0,6]}})", 6);
  auto file = safetensors::File::parse(bytes);
  ASSERT_TRUE(file) << file.error();
  ASSERT_NE(file->find("h"), nullptr);
  EXPECT_EQ(file->find("h")->dtype, "F16");
  EXPECT_EQ(file->find("__metadata__"), nullptr);
}

// Damaged files (flipped bytes, cut short, lengths rewritten) are refused or
// read within their bounds; every tensor a parsed file lists can be loaded
// without reading outside the buffer (checked under the sanitizers).
TEST(Safetensors, DamagedFilesNeverReadOutOfBounds) {
  const std::vector<std::size_t> s2{3, 4}, s1{5};
  const std::vector<float> a(12, 1.0f), b(5, 2.0f);
  const safetensors::NamedTensor tensors[] = {{"a", s2, a}, {"b", s1, b}};
  const auto good = *safetensors::encode_f32(tensors);
  std::mt19937 rng(99);
  std::size_t parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::byte> bytes = good;
    switch (round % 3) {
      case 0:
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
          bytes[rng() % bytes.size()] = static_cast<std::byte>(rng());
        break;
      case 1: bytes.resize(rng() % bytes.size()); break;
      default: {
        const std::uint64_t n = rng() % (bytes.size() + 16);
        std::memcpy(bytes.data(), &n, 8);
        break;
      }
    }
    // A buffer of exactly the damaged size, so a read past it is caught.
    std::vector<std::byte> exact(bytes.begin(), bytes.end());
    auto file = safetensors::File::parse(exact);
    if (!file) continue;
    ++parsed;
    for (const auto& [name, info] : file->tensors()) {
      const auto span = file->data(info);
      ASSERT_GE(span.data(), exact.data() + 8) << name;
      ASSERT_LE(span.data() + span.size(), exact.data() + exact.size()) << name;
      (void)load_named_tensor(*file, name);
    }
  }
  EXPECT_GT(parsed, 0u) << "some damage (in padding or values) still parses";
}

}  // namespace
