// Names in the containers (archive part names, compound file streams)
// compare without regard to ASCII case.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace pellix::documents {

inline bool same_ascii_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace pellix::documents
