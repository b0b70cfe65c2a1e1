#include "store/model/context_chunk.hpp"

namespace store {

namespace json = support::json;

json::Result<std::vector<ContextChunkRef>> context_chunk_ref_from_str(std::string_view text) {
  return json::read_from_text<std::vector<ContextChunkRef>>(text);
}

json::Result<std::vector<ContextChunkRef>> context_chunk_ref_from_value(const json::Value& value) {
  return json::read_from_value<std::vector<ContextChunkRef>>(value);
}

json::Result<std::vector<ContextChunkRef>> context_chunk_ref_from_content(const json::Buffered& content) {
  return json::read_from_buffered<std::vector<ContextChunkRef>>(content);
}

}  // namespace store

namespace support::json {
namespace {

constexpr std::string_view kExpectedRange = "a tuple of size 2";
// Offsets within a document are sizes.
constexpr std::string_view kExpectedOffset = "usize";

}  // namespace

Result<store::SourceRange> Codec<store::SourceRange>::read(Source& s) {
  if (auto b = s.begin_seq(kExpectedRange); !b) return std::unexpected(b.error());
  std::uint64_t bounds[2] = {0, 0};
  for (std::size_t k = 0; k < 2; ++k) {
    auto more = s.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      s.close_quietly(StructForm::Seq);
      return std::unexpected(s.data_error(messages::invalid_length(k, kExpectedRange)));
    }
    auto v = s.read_u64(kExpectedOffset);
    if (!v) return std::unexpected(v.error());
    bounds[k] = *v;
  }
  if (auto e = s.end_struct_array(2); !e) return std::unexpected(e.error());
  return store::SourceRange{bounds[0], bounds[1]};
}

void Codec<store::SourceRange>::write(Writer& w, const store::SourceRange& r) {
  w.begin_array();
  w.u64(r.start);
  w.u64(r.end);
  w.end_array();
}

Value Codec<store::SourceRange>::to_value(const store::SourceRange& r) {
  return Value(Array{Value(static_cast<unsigned long long>(r.start)), Value(static_cast<unsigned long long>(r.end))});
}

}  // namespace support::json
