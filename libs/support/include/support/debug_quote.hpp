// The quoted-literal form of a text used in log and error lines: enclosed in
// double quotes, with double quotes, backslashes and control characters
// escaped by a backslash ("\n", "\t", "\r", "\0", others as "\u{1b}").
#pragma once

#include <string>
#include <string_view>

namespace support {

std::string debug_quote(std::string_view text);

}  // namespace support
