#pragma once
// One context item the user approved for a user message before it was
// sent; the list sits in the message's user content.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/model/inclusion_meta.hpp"
#include "store/model/json_kinds.hpp"

namespace store {

// The passage's range within its source document, kept as given (nothing
// orders start and end). JSON form: a two-element array.
struct SourceRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SourceRange&, const SourceRange&) = default;
};

}  // namespace store

namespace support::json {

template <>
struct Codec<store::SourceRange> {
  static Result<store::SourceRange> read(Source& s);
  static void write(Writer& w, const store::SourceRange& r);
  static Value to_value(const store::SourceRange& r);
};

}  // namespace support::json

namespace store {

struct ContextChunkRef {
  Uuid chunk_id;
  std::optional<Uuid> source_doc_id;
  std::optional<float> relevance_score;
  std::optional<SourceRange> source_range;
  std::optional<InclusionMeta> inclusion;
  std::optional<std::string> title;
  std::optional<std::string> source;
  std::optional<std::string> app_name;
  std::optional<std::string> chunk_type;

  static constexpr std::string_view json_name = "ContextChunkRef";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("chunk_id", &ContextChunkRef::chunk_id),
                      field("source_doc_id", &ContextChunkRef::source_doc_id),
                      field("relevance_score", &ContextChunkRef::relevance_score),
                      field("source_range", &ContextChunkRef::source_range),
                      field("inclusion", &ContextChunkRef::inclusion),
                      field("title", &ContextChunkRef::title),
                      field("source", &ContextChunkRef::source),
                      field("app_name", &ContextChunkRef::app_name),
                      field("chunk_type", &ContextChunkRef::chunk_type)};
  }
  friend bool operator==(const ContextChunkRef&, const ContextChunkRef&) = default;
};

// A list of chunks from JSON text (the whole text), a parsed value or a
// buffered value.
support::json::Result<std::vector<ContextChunkRef>> context_chunk_ref_from_str(std::string_view text);
support::json::Result<std::vector<ContextChunkRef>> context_chunk_ref_from_value(const support::json::Value& value);
support::json::Result<std::vector<ContextChunkRef>> context_chunk_ref_from_content(
    const support::json::Buffered& content);

}  // namespace store
