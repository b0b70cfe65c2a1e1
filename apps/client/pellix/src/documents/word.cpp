// Word-processor documents: the paragraphs and tables of the document body,
// read from the main part of the package as it streams out of the archive.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <numeric>

#include "documents/compound_file.hpp"
#include "documents/readers.hpp"
#include "documents/temp_copy.hpp"
#include "documents/xml.hpp"
#include "support/debug_quote.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace pellix::documents {
namespace {

constexpr std::string_view kOfficeDocumentType = "/officeDocument";

// The main part named by the package relationships, else the usual name.
class RootRelationships final : public XmlHandler {
 public:
  std::string target;
  void start(std::string_view ns, std::string_view local, const XmlAttributes& attributes) override {
    if (!target.empty() || ns != ns::kPackageRelationships || local != "Relationship") return;
    const auto type = attributes.get("Type");
    const auto to = attributes.get("Target");
    if (type && to && type->ends_with(kOfficeDocumentType)) target = *to;
  }
  void end(std::string_view, std::string_view) override {}
  void text(std::string_view) override {}
};

std::string main_part_name(ZipArchive& archive, const Limits& limits, const Deadline& deadline) {
  std::string name = "word/document.xml";
  auto rels = archive.read("_rels/.rels");
  if (!rels) return name;
  RootRelationships handler;
  if (!parse_xml(*rels, handler, limits, deadline) || handler.target.empty()) return name;
  std::string_view target = handler.target;
  while (target.starts_with('/')) target.remove_prefix(1);
  return std::string(target);
}

// Only paragraphs and tables that are children of the body count; in a
// paragraph only the text elements of its own runs (not those inside
// hyperlinks, tracked changes or fields); in a table only the paragraphs
// directly in its cells.
class BodyHandler final : public XmlHandler {
 public:
  // At most `limit` bytes of text are kept; past it `over` is set and the
  // reading should end.
  explicit BodyHandler(std::uint64_t limit) : limit_(limit) {}
  std::vector<std::string> blocks;
  bool over = false;

  void start(std::string_view ns, std::string_view local, const XmlAttributes&) override {
    stack_.push_back(classify(ns, local));
    const std::size_t n = stack_.size();
    const Tag tag = stack_.back();
    if (at_body_paragraph() && n == 3) paragraph_.clear();
    else if (in_top_table() && tag == Tag::tbl && n == 3) rows_.clear();
    else if (in_top_table() && tag == Tag::tr && n == 4) row_.clear();
    else if (in_top_table() && tag == Tag::tc && n == 5) cell_.clear();
    else if (in_top_table() && tag == Tag::p && n == 6) paragraph_.clear();
  }

  void end(std::string_view, std::string_view) override {
    const std::size_t n = stack_.size();
    const Tag tag = stack_.back();
    if (at_body_paragraph() && n == 3) {
      if (!paragraph_.empty()) blocks.push_back(std::move(paragraph_));
      paragraph_.clear();
    } else if (in_top_table()) {
      if (tag == Tag::p && n == 6) cell_ += paragraph_;
      else if (tag == Tag::tc && n == 5 && take(1)) row_.push_back(std::move(cell_));
      else if (tag == Tag::tr && n == 4) {
        if (std::any_of(row_.begin(), row_.end(), [](const std::string& c) { return !c.empty(); }))
          rows_.push_back(join(row_, "\t"));
      } else if (tag == Tag::tbl && n == 3) {
        std::string table = join(rows_, "\n");
        if (!table.empty()) blocks.push_back(std::move(table));
      }
    }
    stack_.pop_back();
  }

  void text(std::string_view text) override {
    static constexpr std::array kBodyRunText{Tag::document, Tag::body, Tag::p, Tag::r, Tag::t};
    static constexpr std::array kCellRunText{Tag::document, Tag::body, Tag::tbl, Tag::tr,
                                             Tag::tc,       Tag::p,    Tag::r,   Tag::t};
    if (!(std::ranges::equal(stack_, kBodyRunText) || std::ranges::equal(stack_, kCellRunText))) return;
    if (take(text.size())) paragraph_.append(text);
  }

 private:
  enum class Tag { document, body, p, r, t, tbl, tr, tc, other };

  // Counts `n` more bytes of text (or of the tabs and line feeds joining
  // it) against the limit: false, and `over` set, past it.
  bool take(std::uint64_t n) {
    if (over || n > limit_ - std::min(kept_, limit_)) {
      over = true;
      return false;
    }
    kept_ += n;
    return true;
  }

  static Tag classify(std::string_view ns, std::string_view local) {
    if (ns != ns::kWordMain && ns != ns::kWordMainStrict) return Tag::other;
    if (local == "document") return Tag::document;
    if (local == "body") return Tag::body;
    if (local == "p") return Tag::p;
    if (local == "r") return Tag::r;
    if (local == "t") return Tag::t;
    if (local == "tbl") return Tag::tbl;
    if (local == "tr") return Tag::tr;
    if (local == "tc") return Tag::tc;
    return Tag::other;
  }
  [[nodiscard]] bool at_body_paragraph() const {
    return stack_.size() == 3 && stack_[0] == Tag::document && stack_[1] == Tag::body && stack_[2] == Tag::p;
  }
  // Inside a table that is a child of the body, along its rows and cells.
  [[nodiscard]] bool in_top_table() const {
    static constexpr std::array kPath{Tag::document, Tag::body, Tag::tbl, Tag::tr, Tag::tc, Tag::p};
    const std::size_t n = std::min(stack_.size(), kPath.size());
    return stack_.size() >= 3 &&
           std::equal(stack_.begin(), stack_.begin() + static_cast<std::ptrdiff_t>(n), kPath.begin());
  }
  std::uint64_t limit_;
  std::uint64_t kept_ = 0;  // text bytes kept so far
  std::vector<Tag> stack_;
  std::string paragraph_;
  std::string cell_;
  std::vector<std::string> row_;
  std::vector<std::string> rows_;
};

}  // namespace

std::string DocxError::debug() const {
  const std::string_view name = kind == Kind::Zip     ? "Zip"
                                : kind == Kind::Xml   ? "Xml"
                                : kind == Kind::Limit ? "Limit"
                                                      : "MissingPart";
  return fmt::format("{}({})", name, support::debug_quote(detail));
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::expected<void, EntryXmlError> parse_entry_xml(ZipArchive& archive, std::size_t index, XmlHandler& handler,
                                                   const Limits& limits, const Deadline& deadline,
                                                   const std::function<bool()>& stopped) {
  XmlParser parser(handler, limits, deadline);
  std::optional<XmlError> xml_error;
  bool stop = false;
  auto read = archive.read_to(index, [&](std::string_view piece) {
    if (auto ok = parser.feed(piece, false); !ok) {
      xml_error = ok.error();
      return false;
    }
    stop = stopped && stopped();
    return !stop;
  });
  if (!read)
    return std::unexpected(EntryXmlError{true, read.error().kind == ZipError::Kind::Limit, read.error().message});
  if (!xml_error && !stop) {
    if (auto ok = parser.feed({}, true); !ok) xml_error = ok.error();
  }
  if (xml_error) return std::unexpected(EntryXmlError{false, xml_error->limit, xml_error->message});
  return {};
}

std::expected<Reading, ExtractionError> start_reading(DocumentContext& ctx, const std::filesystem::path& path,
                                                      std::string_view log_lead) {
  support::log::info("{} Extracting from: {}", log_lead, support::debug_quote(support::utf8::lossy(path.string())));
  std::string title = document_title(path);
  const Deadline deadline(ctx.limits.time_limit);
  auto copy = copy_to_temp(path, ctx.limits, deadline);
  if (!copy) return std::unexpected(copy.error());
  return Reading{std::move(title), deadline, std::move(*copy)};
}

std::expected<ZipArchive, ExtractionError> open_copy(const Reading& reading, const Limits& limits,
                                                     std::string_view io_lead, std::string_view archive_lead) {
  const std::string copy = reading.copy.path().string();
  auto archive = ZipArchive::open_file(copy, limits, reading.deadline);
  if (archive) return std::move(*archive);
  const bool io = archive.error().kind == ZipError::Kind::Io;
  const bool encrypted =
      archive.error().kind == ZipError::Kind::NotZip && is_encrypted_package(copy, limits, reading.deadline);
  return std::unexpected(ExtractionError{
      ExtractionError::Kind::PlatformError,
      fmt::format("{}: {}", io ? io_lead : archive_lead, encrypted ? kEncryptedDocument : archive.error().message)});
}

std::string document_title(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !support::utf8::is_valid(name)) return "Unknown";
  return name;
}

std::expected<std::vector<std::string>, DocxError> docx_blocks(ZipArchive& archive, const Limits& limits,
                                                               const Deadline& deadline) {
  const std::string part = main_part_name(archive, limits, deadline);
  const auto index = archive.find(part);
  if (!index) return std::unexpected(DocxError{DocxError::Kind::MissingPart, part});
  BodyHandler handler(limits.max_content_bytes);
  const auto too_large = [&] {
    return std::unexpected(DocxError{
        DocxError::Kind::Limit, fmt::format("text is larger than the limit of {} bytes", limits.max_content_bytes)});
  };
  auto parsed = parse_entry_xml(archive, *index, handler, limits, deadline, [&] { return handler.over; });
  if (handler.over) return too_large();
  if (!parsed)
    return std::unexpected(
        DocxError{parsed.error().zip ? DocxError::Kind::Zip : DocxError::Kind::Xml, parsed.error().message});
  // The text with the line feeds and tabs that join its blocks, rows and cells.
  std::uint64_t joined = 0;
  for (const auto& block : handler.blocks) joined += block.size() + 1;
  if (joined > limits.max_content_bytes + 1) return too_large();
  return std::move(handler.blocks);
}

std::expected<ExtractedContent, ExtractionError> extract_word(DocumentContext& ctx, const std::filesystem::path& path) {
  auto reading = start_reading(ctx, path, "[WORD]");
  if (!reading) return std::unexpected(reading.error());
  auto archive = ZipArchive::open_file(reading->copy.path().string(), ctx.limits, reading->deadline);
  if (!archive) {
    if (archive.error().kind == ZipError::Kind::Io)
      return std::unexpected(ExtractionError{ExtractionError::Kind::PlatformError,
                                             fmt::format("Failed to read file: {}", archive.error().message)});
    // A password-protected document: the package lies encrypted inside a
    // compound file.
    if (archive.error().kind == ZipError::Kind::NotZip &&
        is_encrypted_package(reading->copy.path().string(), ctx.limits, reading->deadline))
      return std::unexpected(ExtractionError{ExtractionError::Kind::PlatformError,
                                             fmt::format("Failed to parse docx: {}", kEncryptedDocument)});
    return std::unexpected(ExtractionError{
        ExtractionError::Kind::PlatformError,
        fmt::format("Failed to parse docx: {}", DocxError{DocxError::Kind::Zip, archive.error().message}.debug())});
  }
  auto blocks = docx_blocks(*archive, ctx.limits, reading->deadline);
  if (!blocks)
    return std::unexpected(ExtractionError{ExtractionError::Kind::PlatformError,
                                           fmt::format("Failed to parse docx: {}", blocks.error().debug())});
  if (blocks->empty())
    return std::unexpected(ExtractionError{ExtractionError::Kind::NoContentFound, "Document appears to be empty"});
  return ExtractedContent{"word",     join(*blocks, "\n"), "Microsoft Word",
                          "docx_xml", reading->title,      ctx.clock.unix_seconds()};
}

}  // namespace pellix::documents
