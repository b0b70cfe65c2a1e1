// iWork documents (Pages, Numbers, Keynote): every .iwa entry of the package
// decoded from its Snappy chunks, then scanned for length-prefixed UTF-8
// strings that read like text. The object structure is not interpreted.
#include <snappy.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "documents/readers.hpp"
#include "documents/temp_copy.hpp"
#include "support/debug_quote.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"
#include "text.hpp"

namespace pellix::documents {
namespace {

constexpr auto kExclusions = std::to_array<std::string_view>({
    "com.apple",
    "iwork",
    "tswp",
    "tst.",
    "tn.",
    "tsd.",
    "kn.",
    "uuid",
    "xmlns",
    "http://",
    "https://",
    ".framework",
    "objc",
    "class",
    "selector",
    "method",
});
constexpr std::string_view kReadablePunctuation = ".,!?;:'\"-()[]{}";

ExtractionError limit(std::string message) {
  return ExtractionError{ExtractionError::Kind::PlatformError, std::move(message)};
}

// A base-128 number, least significant group first, at most 10 bytes.
std::optional<std::uint64_t> read_varint(std::string_view data, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (at >= data.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(data[at++]);
    if (i < 9 || (byte & 0x7f) <= 1) value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    else value = ~std::uint64_t{0};  // past 64 bits: larger than any limit
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

bool taken(std::string_view candidate, std::string& out) {
  if (!support::utf8::is_valid(candidate)) return false;
  const std::string_view trimmed = support::unicode::trim(candidate);
  if (trimmed.size() < 2 || trimmed.size() > 5000) return false;
  std::size_t characters = 0, readable = 0, alphabetic = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(trimmed.data());
  const auto n = static_cast<int32_t>(trimmed.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's decoder macro advances its index in its own condition.
    U8_NEXT(p, i, n, c);
    ++characters;
    const bool alpha = u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
    const auto type = u_charType(c);
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (alpha) ++alphabetic;
    if (alpha || numeric || u_isUWhiteSpace(c) ||
        (c < 0x80 && kReadablePunctuation.find(static_cast<char>(c)) != std::string_view::npos))
      ++readable;
  }
  if (static_cast<double>(readable) / static_cast<double>(characters) < 0.8) return false;
  if (alphabetic < 2) return false;
  const std::string lower = support::unicode::lower(trimmed);
  for (const auto marker : kExclusions)
    if (lower.find(marker) != std::string::npos) return false;
  out.assign(trimmed);
  return true;
}

struct Variant {
  std::string_view log_lead;
  std::string_view source;
  std::string_view app_name;
};

std::expected<ExtractedContent, ExtractionError> iwork_document(DocumentContext& ctx, const Reading& reading,
                                                                const Variant& variant) {
  const Deadline& deadline = reading.deadline;
  auto archive = open_copy(reading, ctx.limits, "Failed to open file", "Failed to read ZIP archive");
  if (!archive) return std::unexpected(archive.error());
  std::vector<std::size_t> entries;
  for (std::size_t i = 0; i < archive->size(); ++i)
    if (archive->entry(i).name.ends_with(".iwa")) entries.push_back(i);
  support::log::info("[IWORK] Found {} .iwa files", entries.size());

  std::vector<std::string> texts;
  for (const std::size_t index : entries) {
    auto bytes = archive->read(index);
    if (!bytes) {
      if (bytes.error().kind == ZipError::Kind::Limit)
        return std::unexpected(limit(fmt::format("Failed to read ZIP archive: {}", bytes.error().message)));
      continue;
    }
    if (bytes->size() < 4) continue;
    auto data = decode_iwa_chunks(*bytes, ctx.limits, deadline);
    if (!data) return std::unexpected(data.error());
    if (data->empty()) continue;
    auto text = scan_iwa_strings(*data, deadline);
    if (!text) return std::unexpected(text.error());
    if (!text->empty()) texts.push_back(std::move(*text));
  }
  if (texts.empty())
    return std::unexpected(ExtractionError{ExtractionError::Kind::NoContentFound,
                                           fmt::format("{} document appears to be empty", variant.app_name)});
  std::unordered_set<std::string> seen;
  std::string content;
  for (const auto& entry_text : texts) {
    std::string_view rest = entry_text;
    while (true) {
      const auto newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = support::unicode::trim(line);
      if (!line.empty() && seen.emplace(line).second) {
        if (!content.empty()) content += '\n';
        content += line;
      }
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline + 1);
    }
  }
  return ExtractedContent{
      std::string(variant.source), std::move(content), std::string(variant.app_name), "iwa_parse", reading.title,
      ctx.clock.unix_seconds()};
}

std::expected<ExtractedContent, ExtractionError> extract_iwork(DocumentContext& ctx, const std::filesystem::path& path,
                                                               const Variant& variant) {
  auto reading = start_reading(ctx, path, variant.log_lead);
  if (!reading) return std::unexpected(reading.error());
  return iwork_document(ctx, *reading, variant);
}

}  // namespace

std::expected<std::string, ExtractionError> decode_iwa_chunks(std::string_view entry, const Limits& limits,
                                                              const Deadline& deadline) {
  std::string data;
  std::size_t at = 0;
  while (entry.size() - at >= 4) {
    if (deadline.expired()) return std::unexpected(limit(deadline.message()));
    const auto type = static_cast<unsigned char>(entry[at]);
    const std::size_t length = static_cast<unsigned char>(entry[at + 1]) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(entry[at + 2])) << 8) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(entry[at + 3])) << 16);
    at += 4;
    if (length > entry.size() - at) break;
    const std::string_view payload = entry.substr(at, length);
    at += length;
    if (type == 1) {
      if (payload.size() > limits.max_entry_bytes - data.size())
        return std::unexpected(
            limit(fmt::format("iWork object data is larger than the limit of {} bytes", limits.max_entry_bytes)));
      data.append(payload);
    } else if (type == 0) {
      // The block states its decompressed length first: checked against the
      // limit before anything is allocated.
      std::size_t header = 0;
      const auto declared = read_varint(payload, header);
      if (!declared) continue;
      if (*declared > limits.max_entry_bytes - data.size())
        return std::unexpected(
            limit(fmt::format("Snappy chunk declares {} bytes, above the decompressed size limit of {} bytes",
                              *declared, limits.max_entry_bytes - data.size())));
      std::string block;
      if (!snappy::Uncompress(payload.data(), payload.size(), &block)) continue;
      data += block;
    }
  }
  return data;
}

std::expected<std::string, ExtractionError> scan_iwa_strings(std::string_view data, const Deadline& deadline) {
  std::string out, candidate;
  const std::size_t n = data.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if ((i & 0xfff) == 0 && deadline.expired()) return std::unexpected(limit(deadline.message()));
    std::size_t at = i;
    const auto length = read_varint(data, at);
    if (!length || *length < 1 || *length > 10000 || *length > n - at) continue;
    if (!taken(data.substr(at, static_cast<std::size_t>(*length)), candidate)) continue;
    if (!out.empty()) out += '\n';
    out += candidate;
  }
  return out;
}

std::expected<ExtractedContent, ExtractionError> extract_pages(DocumentContext& ctx,
                                                               const std::filesystem::path& path) {
  return extract_iwork(ctx, path, {"[PAGES]", "pages", "Pages"});
}
std::expected<ExtractedContent, ExtractionError> extract_numbers(DocumentContext& ctx,
                                                                 const std::filesystem::path& path) {
  return extract_iwork(ctx, path, {"[NUMBERS]", "numbers", "Numbers"});
}
std::expected<ExtractedContent, ExtractionError> extract_keynote(DocumentContext& ctx,
                                                                 const std::filesystem::path& path) {
  return extract_iwork(ctx, path, {"[KEYNOTE]", "keynote", "Keynote"});
}

}  // namespace pellix::documents
