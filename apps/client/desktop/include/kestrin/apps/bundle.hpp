#pragma once
// Application bundles as the original desktop lays them out: the property
// list of Contents/Info.plist (XML or binary form) and the icon family file
// (.icns) it names. Nothing on this desktop installs bundles; discovery reads
// desktop entries, and these readers serve bundles copied here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace kestrin::bundle {

// A property list as JSON-like values: dictionaries are objects, arrays are
// arrays, strings and dates are strings, integers and reals are numbers,
// booleans are booleans, data is an object {"data": Base64}.
std::expected<support::json::Value, std::string> parse_plist(std::string_view bytes);

struct BundleInfo {
  std::string bundle_id;
  std::string name;
  std::optional<std::string> icon_file;  // the file below Contents/Resources
};

// The identifier (CFBundleIdentifier, a string) and the name (CFBundleDisplayName
// when present, else CFBundleName; a value that is no string gives the bundle's
// file name without ".app"). Fails without an identifier.
std::expected<BundleInfo, std::string> bundle_info(const support::json::Value& plist,
                                                   std::string_view bundle_file_name);

// The largest usable image of an icon family as a whole PNG file, or none.
std::optional<std::vector<std::uint8_t>> icns_icon_png(std::string_view bytes);

}  // namespace kestrin::bundle
