#pragma once
// The embedded user-interface assets: a constant table, fixed when the
// program is built, from key ("/index.html", "/assets/main-1a2b3c4d.js") to
// the file's bytes as one brotli stream; and serving a window's request for a
// path from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrin {

struct AssetEntry {
  std::string_view key;
  const char* data;           // the brotli stream
  std::size_t size;           // its length
  std::size_t original_size;  // length of the file it decompresses to
};

struct AssetTable {
  std::uint64_t hash_key = 0;
  std::span<const std::array<std::uint32_t, 2>> displacements;
  std::span<const AssetEntry> entries;

  // One hash and one key comparison; null when the key is absent.
  [[nodiscard]] const AssetEntry* find(std::string_view key) const;
};

struct AssetError {
  enum class Kind { NotFound, Corrupt };
  Kind kind;
  std::string path;
  // "asset not found: {path}" for a path with no file.
  [[nodiscard]] std::string display() const;
  friend bool operator==(const AssetError&, const AssetError&) = default;
};

// The decompressed bytes of the entry with this key; NotFound when there is
// none, Corrupt when the stored stream does not decompress to its file.
std::expected<std::string, AssetError> get_asset(const AssetTable& table, std::string_view key);

struct ServedAsset {
  std::string key;  // the entry that answered
  std::string bytes;
  std::string mime_type;
};

// A window's request for `path` (the URL's path, no query): "" means
// "index.html", otherwise the leading "/" is dropped; then the path, the path
// with ".html", the path with "/index.html", and "index.html" are tried in
// this order. Only when none exists does it fail, with "asset not found: "
// and the path.
std::expected<ServedAsset, AssetError> serve_asset(const AssetTable& table, std::string_view path);

// The content type: a known binary format recognised from the content wins,
// except for SVG, which always goes by its extension; otherwise the text
// after the last "." of the path decides.
std::string_view content_type(std::string_view path, std::string_view content);

// The program's table, built from the user interface's build output.
const AssetTable& embedded_assets();

}  // namespace kestrin
