// The document readers: word-processor (.docx), presentation (.pptx) and the
// three iWork formats. Each reads a private copy of the document (see
// temp_copy.hpp), never the user's file itself, and removes it before
// returning.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/limits.hpp"
#include "documents/temp_copy.hpp"
#include "documents/xml.hpp"
#include "documents/zip.hpp"
#include "pellix/context.hpp"
#include "pellix/types.hpp"

namespace pellix::documents {

struct DocumentContext {
  Clock& clock;
  Limits limits{};
};

// A document reader: the path of the user's document in, its text out.
using Reader = std::expected<ExtractedContent, ExtractionError> (*)(DocumentContext&, const std::filesystem::path&);

// The file name of `path` when it has one that is valid UTF-8, else "Unknown".
std::string document_title(const std::filesystem::path& path);

// What every reader does first: its record naming the document, the title,
// the deadline of the whole extraction and the private copy to parse.
struct Reading {
  std::string title;
  Deadline deadline;
  TempCopy copy;
};
std::expected<Reading, ExtractionError> start_reading(DocumentContext& ctx, const std::filesystem::path& path,
                                                      std::string_view log_lead);
// The copy opened as an archive; a failure reads "{io_lead}: {reason}" when
// the file could not be read and "{archive_lead}: {reason}" otherwise.
std::expected<ZipArchive, ExtractionError> open_copy(const Reading& reading, const Limits& limits,
                                                     std::string_view io_lead, std::string_view archive_lead);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Entry `index` of the archive streamed through the XML parser as it is
// decompressed. `stopped` (when given) is asked after each piece and ends
// the read early when it answers true.
struct EntryXmlError {
  bool zip = false;    // the archive failed, not the XML
  bool limit = false;  // a size, count, nesting or time limit
  std::string message;
};
std::expected<void, EntryXmlError> parse_entry_xml(ZipArchive& archive, std::size_t index, XmlHandler& handler,
                                                   const Limits& limits, const Deadline& deadline,
                                                   const std::function<bool()>& stopped = {});

// --- word-processor documents ---------------------------------------------

// Why a .docx package could not be read, in debug form ("Zip(\"...\")").
struct DocxError {
  enum class Kind { Zip, Xml, MissingPart, Limit };
  Kind kind;
  std::string detail;
  [[nodiscard]] std::string debug() const;
};
// The blocks of the document body (paragraph and table texts), in order;
// text joined to more than `max_content_bytes` is a Limit error.
std::expected<std::vector<std::string>, DocxError> docx_blocks(ZipArchive& archive, const Limits& limits,
                                                               const Deadline& deadline);
std::expected<ExtractedContent, ExtractionError> extract_word(DocumentContext& ctx, const std::filesystem::path& path);

// --- presentations -----------------------------------------------------------

// The number that orders a slide part: "ppt/slides/slide12.xml" -> 12; 0 when
// the rest is not a plain unsigned 32-bit number.
std::uint32_t extract_slide_number(std::string_view name);
// The paragraphs of a slide or notes part with text, one per line.
std::expected<std::string, XmlError> extract_text_from_pptx_slide(std::string_view xml, const Limits& limits,
                                                                  const Deadline& deadline);
// The content of a presentation: headed slide texts, then headed notes.
std::expected<std::string, ExtractionError> presentation_content(ZipArchive& archive, const Limits& limits,
                                                                 const Deadline& deadline);
std::expected<ExtractedContent, ExtractionError> extract_powerpoint(DocumentContext& ctx,
                                                                    const std::filesystem::path& path);

// --- spreadsheets ------------------------------------------------------------

class Workbook;
// The headed blocks of every sheet with rows, joined by rule lines.
std::expected<std::string, ExtractionError> workbook_content(Workbook& workbook, const Limits& limits,
                                                             const Deadline& deadline);
std::expected<ExtractedContent, ExtractionError> extract_excel(DocumentContext& ctx, const std::filesystem::path& path);

// --- iWork documents ---------------------------------------------------------

// The object data of one .iwa entry: its chunks decoded and joined. A chunk
// that fails to decode is skipped and a truncated stream ends the data; a
// chunk declaring more bytes than the limits allow is an error.
std::expected<std::string, ExtractionError> decode_iwa_chunks(std::string_view entry, const Limits& limits,
                                                              const Deadline& deadline);
// The readable strings found in object data, one per line, in scan order.
std::expected<std::string, ExtractionError> scan_iwa_strings(std::string_view data, const Deadline& deadline);
std::expected<ExtractedContent, ExtractionError> extract_pages(DocumentContext& ctx, const std::filesystem::path& path);
std::expected<ExtractedContent, ExtractionError> extract_numbers(DocumentContext& ctx,
                                                                 const std::filesystem::path& path);
std::expected<ExtractedContent, ExtractionError> extract_keynote(DocumentContext& ctx,
                                                                 const std::filesystem::path& path);

}  // namespace pellix::documents
