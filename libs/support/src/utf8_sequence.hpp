// The support library's own view of one UTF-8 sequence, shared by the lossy
// repair and the JSON writer.
#pragma once

#include <cstddef>
#include <string_view>

namespace support::utf8 {

// The length of the sequence at the start of `rest` (not empty): the whole
// sequence when it is well formed (`well_formed` set), else its maximal
// subpart, which `lossy` replaces by one U+FFFD.
[[nodiscard]] std::size_t sequence_length(std::string_view rest, bool& well_formed) noexcept;

// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace support::utf8
