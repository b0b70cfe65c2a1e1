// Text helpers of the readers: Unicode white space (ICU), byte cuts that keep
// whole characters, and plain substring edits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::text {

// The words between runs of white space, joined with one space.
std::string collapse_whitespace(std::string_view s);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// Removes the occurrences of `word` that are not part of a longer word: the
// character before is no letter or digit, nor the one after when `word` ends
// in a letter or digit ("File" goes from "File: x" but not from "Filed").
std::string remove_word(std::string_view s, std::string_view word);
bool contains(std::string_view s, std::string_view part);
bool contains_any(std::string_view s, const std::vector<std::string_view>& parts);
// The longest prefix of at most `bytes` bytes that ends on a character
// boundary.
std::string_view prefix_bytes(std::string_view s, std::size_t bytes);
// Every line feed replaced by a backslash and the letter n.
std::string escape_newlines(std::string_view s);

}  // namespace pellix::text
