// Presentations: the slide parts in slide-number order, each under a heading
// with its position, then the speaker notes.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "documents/readers.hpp"
#include "documents/temp_copy.hpp"
#include "documents/xml.hpp"
#include "support/debug_quote.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"
#include "text.hpp"

namespace pellix::documents {
namespace {

constexpr std::string_view kSlidePrefix = "ppt/slides/slide";
constexpr std::string_view kNotesPrefix = "ppt/notesSlides/notesSlide";

bool is_slide_part(std::string_view name) {
  return name.starts_with(kSlidePrefix) && name.ends_with(".xml") && name.find("_rels") == std::string_view::npos;
}

// The text of every drawing paragraph, read through the XML parser so that
// entity references come out as the characters they stand for and only the
// paragraph element itself (not its properties element, whose name merely
// begins the same way) starts a paragraph.
class SlideHandler final : public XmlHandler {
 public:
  std::vector<std::string> paragraphs;

  void start(std::string_view ns, std::string_view local, const XmlAttributes&) override {
    if (!drawing(ns)) return;
    if (local == "p") {
      current_.clear();
      in_paragraph_ = true;
    } else if (local == "t") {
      in_text_ = true;
    }
  }
  void end(std::string_view ns, std::string_view local) override {
    if (!drawing(ns)) return;
    if (local == "t") {
      in_text_ = false;
    } else if (local == "p") {
      const std::string_view trimmed = support::unicode::trim(current_);
      if (!trimmed.empty()) paragraphs.emplace_back(trimmed);
      current_.clear();
      in_paragraph_ = false;
    }
  }
  void text(std::string_view text) override {
    if (in_paragraph_ && in_text_) current_.append(text);
  }

 private:
  static bool drawing(std::string_view ns) { return ns == ns::kDrawingMain || ns == ns::kDrawingMainStrict; }
  std::string current_;
  bool in_paragraph_ = false;
  bool in_text_ = false;
};

ExtractionError limit_error(const std::string& part, const std::string& reason) {
  return ExtractionError{ExtractionError::Kind::PlatformError,
                         fmt::format("Failed to read {}: {}", support::debug_quote(part), reason)};
}

// The text of one part; nothing when it cannot be read or is not UTF-8.
// Limits hit while reading end the whole presentation.
std::expected<std::optional<std::string>, ExtractionError> part_text(ZipArchive& archive, std::size_t index,
                                                                     const Limits& limits, const Deadline& deadline) {
  const std::string& name = archive.entry(index).name;
  auto bytes = archive.read(index);
  if (!bytes) {
    if (bytes.error().kind == ZipError::Kind::Limit)
      return std::unexpected(ExtractionError{ExtractionError::Kind::PlatformError,
                                             fmt::format("Failed to read ZIP archive: {}", bytes.error().message)});
    return std::optional<std::string>{};
  }
  if (!support::utf8::is_valid(*bytes)) return std::optional<std::string>{};
  auto text = extract_text_from_pptx_slide(*bytes, limits, deadline);
  if (!text) {
    if (text.error().limit) return std::unexpected(limit_error(name, text.error().message));
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::move(*text)};
}

}  // namespace

std::uint32_t extract_slide_number(std::string_view name) {
  while (name.starts_with(kSlidePrefix)) name.remove_prefix(kSlidePrefix.size());
  while (name.starts_with(kNotesPrefix)) name.remove_prefix(kNotesPrefix.size());
  while (name.ends_with(".xml")) name.remove_suffix(4);
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size()) return 0;
  return value;
}

std::expected<std::string, XmlError> extract_text_from_pptx_slide(std::string_view xml, const Limits& limits,
                                                                  const Deadline& deadline) {
  SlideHandler handler;
  auto ok = parse_xml(xml, handler, limits, deadline);
  // A malformed part keeps the paragraphs closed before the fault.
  if (!ok && ok.error().limit) return std::unexpected(ok.error());
  return join(handler.paragraphs, "\n");
}

std::expected<std::string, ExtractionError> presentation_content(ZipArchive& archive, const Limits& limits,
                                                                 const Deadline& deadline) {
  std::vector<std::size_t> slides;
  for (std::size_t i = 0; i < archive.size(); ++i)
    if (is_slide_part(archive.entry(i).name)) slides.push_back(i);
  std::stable_sort(slides.begin(), slides.end(), [&](std::size_t a, std::size_t b) {
    return extract_slide_number(archive.entry(a).name) < extract_slide_number(archive.entry(b).name);
  });
  if (slides.empty())
    return std::unexpected(ExtractionError{ExtractionError::Kind::NoContentFound, "No slides found in presentation"});

  std::vector<std::string> parts;
  for (std::size_t k = 0; k < slides.size(); ++k) {
    auto text = part_text(archive, slides[k], limits, deadline);
    if (!text) return std::unexpected(text.error());
    if (*text && !support::unicode::trim(**text).empty())
      parts.push_back(fmt::format("=== Slide {} ===\n{}", k + 1, **text));
  }
  for (std::size_t i = 1; i <= slides.size(); ++i) {
    const auto index = archive.find(fmt::format("{}{}.xml", kNotesPrefix, i));
    if (!index) continue;
    auto text = part_text(archive, *index, limits, deadline);
    if (!text) return std::unexpected(text.error());
    if (*text && !support::unicode::trim(**text).empty())
      parts.push_back(fmt::format("=== Slide {} Notes ===\n{}", i, **text));
  }
  if (parts.empty())
    return std::unexpected(ExtractionError{ExtractionError::Kind::NoContentFound, "Presentation appears to be empty"});
  return join(parts, "\n\n");
}

std::expected<ExtractedContent, ExtractionError> extract_powerpoint(DocumentContext& ctx,
                                                                    const std::filesystem::path& path) {
  auto reading = start_reading(ctx, path, "[PPTX]");
  if (!reading) return std::unexpected(reading.error());
  auto archive = open_copy(*reading, ctx.limits, "Failed to open file", "Failed to read ZIP archive");
  if (!archive) return std::unexpected(archive.error());
  auto content = presentation_content(*archive, ctx.limits, reading->deadline);
  if (!content) return std::unexpected(content.error());
  return ExtractedContent{"powerpoint", std::move(*content), "Microsoft PowerPoint",
                          "pptx_xml",   reading->title,      ctx.clock.unix_seconds()};
}

}  // namespace pellix::documents
