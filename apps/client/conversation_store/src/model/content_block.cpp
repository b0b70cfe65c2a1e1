#include "store/model/content_block.hpp"

#include <array>
#include <string_view>

#include "support/json/tagged.hpp"

namespace support::json {
namespace {

constexpr std::array<std::string_view, 5> kBlockTags = {"text", "image", "audio", "resource_link", "embedded_resource"};
constexpr std::array<std::string_view, 2> kResourceTags = {"text", "blob"};
constexpr TaggedForm kBlockForm{"internally tagged enum ContentBlock", "type", kBlockTags};
constexpr TaggedForm kResourceForm{"internally tagged enum ResourceContent", "type", kResourceTags};

}  // namespace

Result<store::ResourceContent> Codec<store::ResourceContent>::read(Source& s) {
  using V = decltype(store::ResourceContent::value);
  auto v = read_internally_tagged<V>(s, kResourceForm);
  if (!v) return std::unexpected(v.error());
  return store::ResourceContent{std::move(*v)};
}

void Codec<store::ResourceContent>::write(Writer& w, const store::ResourceContent& c) {
  write_internally_tagged(w, c.value, kResourceForm);
}

Value Codec<store::ResourceContent>::to_value(const store::ResourceContent& c) {
  return internally_tagged_to_value(c.value, kResourceForm);
}

Result<store::ContentBlock> Codec<store::ContentBlock>::read(Source& s) {
  using V = decltype(store::ContentBlock::value);
  auto v = read_internally_tagged<V>(s, kBlockForm);
  if (!v) return std::unexpected(v.error());
  return store::ContentBlock{std::move(*v)};
}

void Codec<store::ContentBlock>::write(Writer& w, const store::ContentBlock& b) {
  write_internally_tagged(w, b.value, kBlockForm);
}

Value Codec<store::ContentBlock>::to_value(const store::ContentBlock& b) {
  return internally_tagged_to_value(b.value, kBlockForm);
}

}  // namespace support::json
