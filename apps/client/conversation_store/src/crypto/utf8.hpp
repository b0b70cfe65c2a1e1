// UTF-8 well-formedness by the table of well-formed byte sequences: no
// overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <string>
#include <string_view>

namespace store::utf8 {

bool is_valid(std::string_view bytes) noexcept;

// Every ill-formed part replaced by U+FFFD, one per maximal subpart (the
// longest start of a well-formed sequence, or a single byte), as the Unicode
// standard recommends.
std::string decode_lossy(std::string_view bytes);

}  // namespace store::utf8
