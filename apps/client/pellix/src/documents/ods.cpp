// OpenDocument spreadsheets: the tables of content.xml. Rows and cells may
// stand for many (`number-rows-repeated`, `number-columns-repeated`); empty
// ones only move the position on, so a million repeated empty rows cost
// nothing. Covered cells (the hidden part of a merged area) hold their
// column like any other cell.
#include <fmt/format.h>

#include <charconv>

#include "documents/compound_file.hpp"
#include "documents/readers.hpp"
#include "documents/spreadsheet.hpp"
#include "documents/xml.hpp"
#include "documents/zip.hpp"

namespace pellix::documents {
namespace {

constexpr std::string_view kContent = "content.xml";

std::uint64_t repeat_count(std::optional<std::string_view> text) {
  if (!text) return 1;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value == 0) return 1;
  // Far beyond any sheet's size; keeps the position arithmetic in range.
  return std::min<std::uint64_t>(value, std::uint64_t{1} << 32);
}

// Whether the package's manifest lists content.xml as encrypted (a
// password-protected document: its entries are ciphertext, not XML).
class ManifestHandler final : public XmlHandler {
 public:
  bool content_encrypted = false;
  void start(std::string_view ns, std::string_view local, const XmlAttributes& attributes) override {
    if (ns != ns::kOdfManifest) return;
    if (local == "file-entry")
      in_content_ = attributes.get(ns::kOdfManifest, "full-path") == std::optional<std::string_view>(kContent);
    else if (local == "encryption-data" && in_content_) content_encrypted = true;
  }
  void end(std::string_view ns, std::string_view local) override {
    if (ns == ns::kOdfManifest && local == "file-entry") in_content_ = false;
  }
  void text(std::string_view) override {}

 private:
  bool in_content_ = false;
};

// Walks the top-level tables. With `wanted` set it keeps the cells of that
// table only and stops once it is done; without it, it lists the names.
class ContentHandler final : public XmlHandler {
 public:
  ContentHandler(SheetCells* cells, std::size_t wanted, const Limits& limits)
      : cells_(cells), wanted_(wanted), limits_(limits) {}

  std::vector<std::string> names;
  std::optional<SheetError> error;
  bool done = false;

  void start(std::string_view ns, std::string_view local, const XmlAttributes& attributes) override {
    if (done || error) return;
    ++depth_;
    if (table_depth_ == 0) {
      if (ns == ns::kOdfTable && local == "table") {
        table_depth_ = depth_;
        names.emplace_back(attributes.get(ns::kOdfTable, "name").value_or(""));
        row_ = 0;
      }
      return;
    }
    if (!keeping()) return;
    if (annotation_depth_ != 0) return;
    if (ns == ns::kOdfOffice && local == "annotation") {
      annotation_depth_ = depth_;
      return;
    }
    if (ns == ns::kOdfTable && local == "table-row" && row_depth_ == 0) {
      row_depth_ = depth_;
      row_repeat_ = repeat_count(attributes.get(ns::kOdfTable, "number-rows-repeated"));
      column_ = 0;
      row_cells_.clear();
    } else if (ns == ns::kOdfTable && (local == "table-cell" || local == "covered-table-cell") && row_depth_ != 0 &&
               cell_depth_ == 0) {
      cell_depth_ = depth_;
      column_repeat_ = repeat_count(attributes.get(ns::kOdfTable, "number-columns-repeated"));
      value_type_ = std::string(attributes.get(ns::kOdfOffice, "value-type").value_or(""));
      value_ = std::string(attributes.get(ns::kOdfOffice, "value").value_or(""));
      date_ = std::string(attributes.get(ns::kOdfOffice, "date-value").value_or(""));
      time_ = std::string(attributes.get(ns::kOdfOffice, "time-value").value_or(""));
      boolean_ = std::string(attributes.get(ns::kOdfOffice, "boolean-value").value_or(""));
      string_value_ = attributes.get(ns::kOdfOffice, "string-value").transform([](auto v) { return std::string(v); });
      text_.clear();
      paragraphs_ = 0;
    } else if (cell_depth_ != 0 && ns == ns::kOdfText) {
      if (local == "p" && depth_ == cell_depth_ + 1) {
        if (paragraphs_++ > 0) text_ += '\n';
        in_paragraph_ = true;
      } else if (in_paragraph_ && local == "s") {
        const auto count = repeat_count(attributes.get(ns::kOdfText, "c"));
        text_.append(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1024)), ' ');
      } else if (in_paragraph_ && local == "tab") {
        text_ += '\t';
      } else if (in_paragraph_ && local == "line-break") {
        text_ += '\n';
      }
    }
  }

  void end(std::string_view ns, std::string_view local) override {
    if (done || error) return;
    const std::size_t depth = depth_--;
    if (table_depth_ == 0) return;
    if (depth == table_depth_) {
      table_depth_ = 0;
      if (keeping()) done = true;
      ++tables_;
      return;
    }
    if (!keeping()) return;
    if (annotation_depth_ != 0) {
      if (depth == annotation_depth_) annotation_depth_ = 0;
      return;
    }
    if (depth == cell_depth_) {
      cell_depth_ = 0;
      end_cell();
    } else if (depth == row_depth_) {
      row_depth_ = 0;
      end_row();
    } else if (cell_depth_ != 0 && ns == ns::kOdfText && local == "p" && depth == cell_depth_ + 1) {
      in_paragraph_ = false;
    }
  }

  void text(std::string_view text) override {
    if (!done && !error && in_paragraph_ && annotation_depth_ == 0 && cell_depth_ != 0) text_.append(text);
  }

 private:
  [[nodiscard]] bool keeping() const { return cells_ && tables_ == wanted_; }

  Cell cell() const {
    if (value_type_ == "float" || value_type_ == "percentage" || value_type_ == "currency") {
      double number = 0;
      const auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), number);
      if (ec != std::errc() || end != value_.data() + value_.size()) return {};
      return number;
    }
    if (value_type_ == "date") return date_.empty() ? Cell{} : Cell{IsoDateTime{date_}};
    if (value_type_ == "time") return time_.empty() ? Cell{} : Cell{IsoDuration{time_}};
    if (value_type_ == "boolean") return boolean_ == "true";
    if (value_type_ == "string") return paragraphs_ == 0 && string_value_ ? *string_value_ : text_;
    return {};
  }

  void end_cell() {
    Cell value = cell();
    if (!std::holds_alternative<std::monostate>(value)) {
      if (column_repeat_ > limits_.max_cells - std::min(row_cells_.size(), limits_.max_cells)) {
        error = SheetError{true, fmt::format("sheet holds more than the limit of {} cells", limits_.max_cells)};
        return;
      }
      for (std::uint64_t k = 0; k < column_repeat_; ++k) row_cells_.emplace_back(column_ + k, value);
    }
    column_ += column_repeat_;
    in_paragraph_ = false;
  }

  void end_row() {
    for (std::uint64_t k = 0; k < row_repeat_ && !row_cells_.empty() && !error; ++k) {
      for (const auto& [column, value] : row_cells_) {
        if (auto ok = cells_->add(row_ + k, column, value); !ok) {
          error = ok.error();
          break;
        }
      }
    }
    row_ += row_repeat_;
    row_cells_.clear();
  }

  SheetCells* cells_;
  std::size_t wanted_;
  const Limits& limits_;
  std::size_t tables_ = 0;
  std::size_t depth_ = 0;
  std::size_t table_depth_ = 0;
  std::size_t row_depth_ = 0;
  std::size_t cell_depth_ = 0;
  std::size_t annotation_depth_ = 0;
  std::uint64_t row_ = 0;
  std::uint64_t row_repeat_ = 1;
  std::uint64_t column_ = 0;
  std::uint64_t column_repeat_ = 1;
  std::vector<std::pair<std::uint64_t, Cell>> row_cells_;
  std::string value_type_, value_, date_, time_, boolean_;
  std::optional<std::string> string_value_;
  std::string text_;
  std::size_t paragraphs_ = 0;
  bool in_paragraph_ = false;
};

class OdsWorkbook final : public Workbook {
 public:
  OdsWorkbook(ZipArchive archive, std::size_t content, const Limits& limits, const Deadline& deadline)
      : archive_(std::move(archive)), content_(content), limits_(limits), deadline_(deadline) {}

  std::expected<void, SheetError> load() {
    ContentHandler handler(nullptr, 0, limits_);
    if (auto ok = parse_entry_xml(archive_, content_, handler, limits_, deadline_); !ok)
      return std::unexpected(SheetError{ok.error().limit, ok.error().message});
    names_ = std::move(handler.names);
    return {};
  }

  [[nodiscard]] const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<void, SheetError> read_sheet(std::size_t index, SheetCells& cells) override {
    ContentHandler handler(&cells, index, limits_);
    auto ok = parse_entry_xml(archive_, content_, handler, limits_, deadline_,
                              [&] { return handler.done || handler.error.has_value(); });
    if (handler.error) return std::unexpected(*handler.error);
    if (!ok) return std::unexpected(SheetError{ok.error().limit, ok.error().message});
    return {};
  }

 private:
  ZipArchive archive_;
  std::size_t content_;
  const Limits& limits_;
  const Deadline& deadline_;
  std::vector<std::string> names_;
};

}  // namespace

std::expected<std::unique_ptr<Workbook>, SheetError> open_ods(const std::string& path, const Limits& limits,
                                                              const Deadline& deadline) {
  auto archive = ZipArchive::open_file(path, limits, deadline);
  if (!archive)
    return std::unexpected(SheetError{archive.error().kind == ZipError::Kind::Limit, archive.error().message});
  if (const auto manifest = archive->find("META-INF/manifest.xml")) {
    ManifestHandler handler;
    if (auto ok = parse_entry_xml(*archive, *manifest, handler, limits, deadline); !ok && ok.error().limit)
      return std::unexpected(SheetError{true, ok.error().message});
    if (handler.content_encrypted) return std::unexpected(SheetError{false, std::string(kEncryptedDocument)});
  }
  const auto content = archive->find(kContent);
  if (!content) return std::unexpected(SheetError{false, "no content.xml part"});
  auto book = std::make_unique<OdsWorkbook>(std::move(*archive), *content, limits, deadline);
  if (auto ok = book->load(); !ok) return std::unexpected(ok.error());
  return book;
}

}  // namespace pellix::documents
