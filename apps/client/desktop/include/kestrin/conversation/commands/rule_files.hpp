#pragma once
// The files of a rule library are stored as the user gave their paths and
// read later, when the library's text is gathered. This is the one reader of
// them: it reads only a regular file, up to a limit.

#include <cstdint>
#include <expected>
#include <string>

namespace kestrin {

inline constexpr std::uint64_t kMaxRuleFileBytes = 16u * 1024u * 1024u;

// The file's text, or a message naming the path: "Rule file '{}' is not a
// regular file", "… is larger than the limit of {} bytes", "… could not be
// read: {}".
std::expected<std::string, std::string> read_rule_file(const std::string& path,
                                                       std::uint64_t limit = kMaxRuleFileBytes);

}  // namespace kestrin
