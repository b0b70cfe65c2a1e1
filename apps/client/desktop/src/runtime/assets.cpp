#include "kestrin/runtime/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include "kestrin/runtime/asset_hash.hpp"

namespace kestrin {

const AssetEntry* AssetTable::find(std::string_view key) const {
  if (entries.empty() || displacements.empty()) return nullptr;
  const auto h = asset_hash::split(asset_hash::hash(key, hash_key));
  const auto& d = displacements[h.g % displacements.size()];
  const AssetEntry& e = entries[asset_hash::displace(h.f1, h.f2, d[0], d[1]) % entries.size()];
  return e.key == key ? &e : nullptr;
}

std::string AssetError::display() const {
  if (kind == Kind::NotFound) return fmt::format("asset not found: {}", path);
  return fmt::format("asset does not decompress: {}", path);
}

std::expected<std::string, AssetError> get_asset(const AssetTable& table, std::string_view key) {
  const AssetEntry* e = table.find(key);
  if (e == nullptr) return std::unexpected(AssetError{AssetError::Kind::NotFound, std::string(key)});
  std::string out(e->original_size, '\0');
  std::size_t decoded = out.size();
  const auto rc = BrotliDecoderDecompress(e->size, reinterpret_cast<const std::uint8_t*>(e->data), &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream that fails, or that decodes to another length than the file it
  // was made from (BROTLI_DECODER_RESULT_ERROR also covers "too long").
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != e->original_size)
    return std::unexpected(AssetError{AssetError::Kind::Corrupt, std::string(key)});
  return out;
}

std::expected<ServedAsset, AssetError> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string path = request_path.empty()
                         ? std::string("index.html")
                         : std::string(request_path.starts_with('/') ? request_path.substr(1) : request_path);
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    const std::string key = "/" + candidate;
    if (table.find(key) == nullptr) continue;
    auto bytes = get_asset(table, key);
    if (!bytes) return std::unexpected(bytes.error());
    const std::string_view type = content_type(candidate, *bytes);
    return ServedAsset{key, std::move(*bytes), std::string(type)};
  }
  return std::unexpected(AssetError{AssetError::Kind::NotFound, path});
}

namespace {

bool starts_with_bytes(std::string_view content, std::string_view magic, std::size_t offset = 0) {
  return content.size() >= offset + magic.size() && content.substr(offset, magic.size()) == magic;
}

// Binary formats recognised by their signature.
std::string_view sniff(std::string_view c) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(c, "wOFF"sv) || starts_with_bytes(c, "wOF2"sv)) return "application/font-woff";
  if (starts_with_bytes(c, "\x00\x01\x00\x00\x00"sv) || starts_with_bytes(c, "OTTO"sv)) return "application/font-sfnt";
  if (starts_with_bytes(c, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(c, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with_bytes(c, "GIF87a"sv) || starts_with_bytes(c, "GIF89a"sv)) return "image/gif";
  if (starts_with_bytes(c, "RIFF"sv) && starts_with_bytes(c, "WEBP"sv, 8)) return "image/webp";
  if (starts_with_bytes(c, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(c, "%PDF-"sv)) return "application/pdf";
  if (starts_with_bytes(c,
                        "\x00"
                        "asm"sv))
    return "application/wasm";
  if (starts_with_bytes(c, "ftyp"sv, 4)) return "video/mp4";
  return {};
}

std::string_view by_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = path.substr(dot + 1);
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Row rows[] = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"bin", "application/octet-stream"},
  };
  for (const auto& r : rows)
    if (r.ext == ext) return r.type;
  return "text/html";
}

}  // namespace

std::string_view content_type(std::string_view path, std::string_view content) {
  const auto dot = path.rfind('.');
  const bool svg = dot != std::string_view::npos && path.substr(dot + 1) == "svg";
  if (!svg) {
    if (auto sniffed = sniff(content); !sniffed.empty()) return sniffed;
  }
  return by_extension(path);
}

}  // namespace kestrin
