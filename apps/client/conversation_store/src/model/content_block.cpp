#include "store/model/content_block.hpp"

#include <array>
#include <string_view>

#include "tagged_union.hpp"

namespace support::json {
namespace {

constexpr std::array<std::string_view, 5> kBlockTags = {"text", "image", "audio", "resource_link",
                                                        "embedded_resource"};
constexpr std::array<std::string_view, 2> kResourceTags = {"text", "blob"};

}  // namespace

Result<store::ResourceContent> Codec<store::ResourceContent>::read(Source& s) {
  using V = decltype(store::ResourceContent::value);
  auto v =
      store::detail::read_internally_tagged<V>(s, "internally tagged enum ResourceContent", kResourceTags);
  if (!v) return std::unexpected(v.error());
  return store::ResourceContent{std::move(*v)};
}

void Codec<store::ResourceContent>::write(Writer& w, const store::ResourceContent& c) {
  store::detail::write_internally_tagged(w, c.value, kResourceTags);
}

Value Codec<store::ResourceContent>::to_value(const store::ResourceContent& c) {
  return store::detail::internally_tagged_to_value(c.value, kResourceTags);
}

Result<store::ContentBlock> Codec<store::ContentBlock>::read(Source& s) {
  using V = decltype(store::ContentBlock::value);
  auto v = store::detail::read_internally_tagged<V>(s, "internally tagged enum ContentBlock", kBlockTags);
  if (!v) return std::unexpected(v.error());
  return store::ContentBlock{std::move(*v)};
}

void Codec<store::ContentBlock>::write(Writer& w, const store::ContentBlock& b) {
  store::detail::write_internally_tagged(w, b.value, kBlockTags);
}

Value Codec<store::ContentBlock>::to_value(const store::ContentBlock& b) {
  return store::detail::internally_tagged_to_value(b.value, kBlockTags);
}

}  // namespace support::json
