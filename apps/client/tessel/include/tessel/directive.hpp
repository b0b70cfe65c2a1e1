// Directives (rule documents) stored as chunk rows of the directives folder,
// rebuilt whole from the rows of their newest version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "support/json/record.hpp"
#include "tessel/error.hpp"

namespace tessel {

class DiskManager;

// The meta record of one directive chunk.
struct RulesetMetadata {
  std::string id;
  std::uint64_t sequence_index = 0;
  std::uint64_t total_chunks = 0;
  std::string title;
  std::int64_t timestamp = 0;
  std::int64_t last_modified = 0;
  std::string source_app;
  std::uint64_t chunk_size = 0;
  std::uint64_t overlap = 0;
  std::uint64_t chunk_start = 0;
  std::uint64_t chunk_end = 0;
  std::uint64_t document_length = 0;

  static constexpr std::string_view json_name = "RulesetMetadata";
  static constexpr auto json_fields() {
    using support::json::field;
    using R = RulesetMetadata;
    return std::tuple{field("id", &R::id),
                      field("sequence_index", &R::sequence_index),
                      field("total_chunks", &R::total_chunks),
                      field("title", &R::title),
                      field("timestamp", &R::timestamp),
                      field("last_modified", &R::last_modified),
                      field("source_app", &R::source_app),
                      field("chunk_size", &R::chunk_size),
                      field("overlap", &R::overlap),
                      field("chunk_start", &R::chunk_start),
                      field("chunk_end", &R::chunk_end),
                      field("document_length", &R::document_length)};
  }
};

// Reads a meta text: a JSON object holding all twelve keys once each, in any
// order, with the right types; other keys are ignored. Absent when it is not
// such a record.
std::optional<RulesetMetadata> parse_ruleset_metadata(std::string_view meta);

// True for a UUID in simple (32 hex digits), hyphenated, braced or
// "urn:uuid:" form.
bool is_uuid(std::string_view text);

// The whole text of directive `id` (its newest version), from the directive
// cache or rebuilt from its chunk rows and then cached; absent when the
// directive has no readable chunk.
Result<std::optional<std::string>> get_full_document(const DiskManager& manager, std::string_view id);

}  // namespace tessel
