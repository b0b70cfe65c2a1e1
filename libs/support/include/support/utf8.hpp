// UTF-8 well-formedness by the table of well-formed byte sequences (no
// overlong forms, no surrogates, nothing above U+10FFFF), and the lossy
// repair of text that need not be UTF-8 (file names, header bytes, a child's
// output, a peer's reply).
#pragma once

#include <string>
#include <string_view>

namespace support::utf8 {

[[nodiscard]] bool is_valid(std::string_view bytes) noexcept;

// Every ill-formed part replaced by U+FFFD, one per maximal subpart (the
// longest start of a well-formed sequence, or a single byte), as the Unicode
// standard recommends. Valid text comes back unchanged.
[[nodiscard]] std::string lossy(std::string_view bytes);

}  // namespace support::utf8
