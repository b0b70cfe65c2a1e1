// The stable source path of a capture (its url folded so that one document or
// conversation is recognised again under a changed query, fragment or editing
// suffix) and the overlapping word windows that captured text is cut into.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

struct ContentChunk {
  std::string text;  // the window's words joined by single spaces
  std::size_t chunk_index = 0;
  std::size_t total_chunks = 0;
};

std::string normalize_source_path(std::string_view source, std::string_view url);

// The run of letters, digits, '_' and '-' right after the first `marker`;
// absent when the marker is missing or the run is empty.
std::optional<std::string> extract_doc_id(std::string_view url, std::string_view marker);

// The url cut before its first '?', then before its first '#'.
std::string_view strip_query_and_fragment(std::string_view url);

// Windows of `window` words every `stride` words (stride at least 1); a window
// is kept when it has more than 4 words and at least 20 bytes.
std::vector<ContentChunk> chunk_words(std::size_t window, std::size_t stride, std::string_view text);

// The text split at Unicode white space (White_Space property), empty pieces
// dropped.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace tessel
