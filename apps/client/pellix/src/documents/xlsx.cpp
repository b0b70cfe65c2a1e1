// Workbooks in the office packages: .xlsx/.xlsm (XML parts) and .xlsb (the
// same package with binary record parts). The workbook part names the sheets
// and, through its relationships, their parts, the shared strings and the
// styles; a number cell whose style shows a date is a date serial.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <map>

#include "documents/compound_file.hpp"
#include "documents/readers.hpp"
#include "documents/spreadsheet.hpp"
#include "documents/xml.hpp"
#include "documents/zip.hpp"
#include "support/debug_quote.hpp"

namespace pellix::documents {
namespace {

SheetError from_zip(const ZipError& e) {
  return SheetError{e.kind == ZipError::Kind::Limit, e.message};
}
SheetError from_entry(const EntryXmlError& e) {
  return SheetError{e.limit, e.message};
}

bool sheet_ns(std::string_view ns) {
  return ns == ns::kSheetMain || ns == ns::kSheetMainStrict;
}

std::optional<std::string_view> relationship_id(const XmlAttributes& attributes) {
  if (auto id = attributes.get(ns::kDocumentRelationships, "id")) return id;
  return attributes.get(ns::kDocumentRelationshipsStrict, "id");
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "_x000D_" and the like: the escapes the packages write for characters XML
// cannot hold.
std::string unescape_xstring(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 6, value, 16);
      if (ec == std::errc() && end == text.data() + i + 6) {
        char16_t unit = static_cast<char16_t>(value);
        out += utf16le_to_utf8(std::string_view(reinterpret_cast<const char*>(&unit), 2));
        i += 6;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// "A1" -> column 0, row 1; "XFD1048576" -> 16383, 1048576.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_reference(std::string_view ref) {
  std::uint64_t column = 0;
  std::size_t i = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])) && i < 4) {
    column = column * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    ++i;
  }
  if (i == 0) return std::nullopt;
  const auto row = parse_number<std::uint64_t>(ref.substr(i));
  if (!row) return std::nullopt;
  return std::pair{column - 1, *row};
}

// A part named relative to the part whose relationships name it.
std::string resolve_part(std::string_view from, std::string_view target) {
  std::vector<std::string_view> segments;
  auto push_path = [&](std::string_view path) {
    while (!path.empty()) {
      const auto slash = path.find('/');
      const std::string_view segment = path.substr(0, slash);
      if (segment == "..") {
        if (!segments.empty()) segments.pop_back();
      } else if (!segment.empty() && segment != ".") {
        segments.push_back(segment);
      }
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  };
  if (!target.starts_with('/')) {
    const auto slash = from.rfind('/');
    if (slash != std::string_view::npos) push_path(from.substr(0, slash));
  }
  push_path(target);
  std::string out;
  for (const auto segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

std::string relationships_part(std::string_view part) {
  const auto slash = part.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view{} : part.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return fmt::format("{}_rels/{}.rels", folder, name);
}

struct Relationship {
  std::string type;
  std::string target;
};

class RelationshipsHandler final : public XmlHandler {
 public:
  std::map<std::string, Relationship, std::less<>> by_id;
  void start(std::string_view ns, std::string_view local, const XmlAttributes& attributes) override {
    if (ns != ns::kPackageRelationships || local != "Relationship") return;
    const auto id = attributes.get("Id");
    const auto type = attributes.get("Type");
    const auto target = attributes.get("Target");
    if (id && target)
      by_id.emplace(std::string(*id), Relationship{std::string(type.value_or("")), std::string(*target)});
  }
  void end(std::string_view, std::string_view) override {}
  void text(std::string_view) override {}
};

// The relationships of `part`, empty when it has none.
std::expected<std::map<std::string, Relationship, std::less<>>, SheetError> relationships(ZipArchive& archive,
                                                                                          std::string_view part,
                                                                                          const Limits& limits,
                                                                                          const Deadline& deadline) {
  const auto index = archive.find(relationships_part(part));
  if (!index) return std::map<std::string, Relationship, std::less<>>{};
  RelationshipsHandler handler;
  if (auto ok = parse_entry_xml(archive, *index, handler, limits, deadline); !ok)
    return std::unexpected(from_entry(ok.error()));
  return std::move(handler.by_id);
}

// The package's main part: named by the root relationships, else `fallback`.
std::expected<std::string, SheetError> main_part(ZipArchive& archive, std::string_view fallback, const Limits& limits,
                                                 const Deadline& deadline) {
  auto rels = relationships(archive, "", limits, deadline);
  if (!rels) return std::unexpected(rels.error());
  for (const auto& [id, rel] : *rels)
    if (rel.type.ends_with("/officeDocument")) return resolve_part("", rel.target);
  return std::string(fallback);
}

// The parts a workbook part names through its relationships.
struct WorkbookParts {
  std::vector<std::string> sheet_parts;  // "" where the relationship is missing
  std::optional<std::string> shared_strings;
  std::optional<std::string> styles;
};

WorkbookParts workbook_parts(const std::map<std::string, Relationship, std::less<>>& rels, std::string_view workbook,
                             const std::vector<std::string>& sheet_ids) {
  WorkbookParts parts;
  for (const auto& id : sheet_ids) {
    const auto rel = rels.find(id);
    parts.sheet_parts.push_back(rel == rels.end() ? std::string() : resolve_part(workbook, rel->second.target));
  }
  for (const auto& [id, rel] : rels) {
    if (rel.type.ends_with("/sharedStrings")) parts.shared_strings = resolve_part(workbook, rel.target);
    else if (rel.type.ends_with("/styles")) parts.styles = resolve_part(workbook, rel.target);
  }
  return parts;
}

// --- .xlsx
// ------------------------------------------------------------------------

class SheetListHandler final : public XmlHandler {
 public:
  std::vector<std::string> names;
  std::vector<std::string> ids;
  void start(std::string_view ns, std::string_view local, const XmlAttributes& attributes) override {
    if (!sheet_ns(ns) || local != "sheet") return;
    names.emplace_back(attributes.get("name").value_or(""));
    ids.emplace_back(relationship_id(attributes).value_or(""));
  }
  void end(std::string_view, std::string_view) override {}
  void text(std::string_view) override {}
};

class SharedStringsHandler final : public XmlHandler {
 public:
  explicit SharedStringsHandler(StringTable& table) : table_(table) {}
  std::optional<SheetError> error;
  void start(std::string_view ns, std::string_view local, const XmlAttributes&) override {
    if (!sheet_ns(ns)) return;
    if (local == "si") {
      current_.clear();
      in_item_ = true;
    } else if (local == "rPh") {
      ++phonetic_;
    } else if (local == "t") {
      in_text_ = true;
    }
  }
  void end(std::string_view ns, std::string_view local) override {
    if (!sheet_ns(ns)) return;
    if (local == "si") {
      in_item_ = false;
      if (auto ok = table_.add(unescape_xstring(current_)); !ok && !error) error = ok.error();
    } else if (local == "rPh") {
      --phonetic_;
    } else if (local == "t") {
      in_text_ = false;
    }
  }
  void text(std::string_view text) override {
    // Phonetic runs (the reading of East Asian text) are not the cell's text.
    if (in_item_ && in_text_ && phonetic_ == 0) current_.append(text);
  }

 private:
  StringTable& table_;
  std::string current_;
  bool in_item_ = false;
  bool in_text_ = false;
  int phonetic_ = 0;
};

class StylesHandler final : public XmlHandler {
 public:
  std::vector<DateFormat> cell_formats;  // by cell style index
  void start(std::string_view ns, std::string_view local, const XmlAttributes& attributes) override {
    if (!sheet_ns(ns)) return;
    if (local == "numFmt") {
      const auto id = parse_number<std::uint32_t>(attributes.get("numFmtId").value_or(""));
      if (id) codes_[*id] = std::string(attributes.get("formatCode").value_or(""));
    } else if (local == "cellXfs") {
      in_cell_xfs_ = true;
    } else if (local == "xf" && in_cell_xfs_) {
      ids_.push_back(parse_number<std::uint32_t>(attributes.get("numFmtId").value_or("0")).value_or(0));
    }
  }
  void end(std::string_view ns, std::string_view local) override {
    if (sheet_ns(ns) && local == "cellXfs") in_cell_xfs_ = false;
  }
  void text(std::string_view) override {}
  void finish() { cell_formats = cell_date_formats(ids_, codes_); }

 private:
  std::map<std::uint32_t, std::string> codes_;
  std::vector<std::uint32_t> ids_;
  bool in_cell_xfs_ = false;
};

class SheetDataHandler final : public XmlHandler {
 public:
  SheetDataHandler(SheetCells& cells, const StringTable& strings, const std::vector<DateFormat>& formats)
      : cells_(cells), strings_(strings), formats_(formats) {}
  std::optional<SheetError> error;

  void start(std::string_view ns, std::string_view local, const XmlAttributes& attributes) override {
    if (!sheet_ns(ns) || error) return;
    if (local == "row") {
      const auto r = parse_number<std::uint64_t>(attributes.get("r").value_or(""));
      row_ = r ? *r : row_ + 1;
      next_column_ = 0;
    } else if (local == "c") {
      in_cell_ = true;
      const auto ref = parse_reference(attributes.get("r").value_or(""));
      column_ = ref ? ref->first : next_column_;
      if (ref) row_ = ref->second;
      type_ = std::string(attributes.get("t").value_or("n"));
      style_ = parse_number<std::size_t>(attributes.get("s").value_or("0")).value_or(0);
      value_.clear();
      has_value_ = false;
    } else if (in_cell_ && local == "v" && type_ != "inlineStr") {
      // An inline string's text is its <is>; a <v> beside it is not read.
      in_value_ = true;
      has_value_ = true;
    } else if (in_cell_ && local == "is") {
      in_inline_ = true;
      has_value_ = true;
    } else if (in_inline_ && local == "t") {
      in_value_ = true;
    } else if (in_inline_ && local == "rPh") {
      ++phonetic_;
    }
  }

  void end(std::string_view ns, std::string_view local) override {
    if (!sheet_ns(ns) || error) return;
    if (local == "v" || local == "t") {
      in_value_ = false;
    } else if (local == "rPh" && in_inline_) {
      --phonetic_;
    } else if (local == "is") {
      in_inline_ = false;
    } else if (local == "c" && in_cell_) {
      in_cell_ = false;
      next_column_ = column_ + 1;
      if (auto ok = cells_.add(row_, column_, cell()); !ok) error = ok.error();
    }
  }

  void text(std::string_view text) override {
    if (in_value_ && phonetic_ == 0) value_.append(text);
  }

 private:
  Cell cell() const {
    if (!has_value_) return {};
    if (type_ == "s") {
      const auto index = parse_number<std::uint64_t>(value_);
      const auto text = index ? strings_.at(*index) : std::nullopt;
      if (!text) return {};
      return std::string(*text);
    }
    if (type_ == "str" || type_ == "inlineStr") return unescape_xstring(value_);
    if (type_ == "b") return value_ == "1" || value_ == "true";
    if (type_ == "e") {
      if (const auto kind = parse_cell_error(value_)) return CellError{*kind};
      return value_;
    }
    if (type_ == "d") return value_.empty() ? Cell{} : Cell{IsoDateTime{value_}};
    // Some writers pad the number (" 41"); it reads as the number all the same.
    std::string_view digits = value_;
    while (!digits.empty() &&
           (digits.front() == ' ' || digits.front() == '\t' || digits.front() == '\n' || digits.front() == '\r'))
      digits.remove_prefix(1);
    while (!digits.empty() &&
           (digits.back() == ' ' || digits.back() == '\t' || digits.back() == '\n' || digits.back() == '\r'))
      digits.remove_suffix(1);
    const auto number = parse_number<double>(digits);
    if (!number) return {};
    return number_cell(formats_, style_, *number);
  }

  SheetCells& cells_;
  const StringTable& strings_;
  const std::vector<DateFormat>& formats_;
  std::uint64_t row_ = 0;
  std::uint64_t column_ = 0;
  std::uint64_t next_column_ = 0;
  std::string type_;
  std::size_t style_ = 0;
  std::string value_;
  bool has_value_ = false;
  bool in_cell_ = false;
  bool in_value_ = false;
  bool in_inline_ = false;
  int phonetic_ = 0;
};

class XlsxWorkbook final : public Workbook {
 public:
  XlsxWorkbook(ZipArchive archive, const Limits& limits, const Deadline& deadline)
      : archive_(std::move(archive)), limits_(limits), deadline_(deadline), strings_(limits) {}

  std::expected<void, SheetError> load() {
    auto workbook = main_part(archive_, "xl/workbook.xml", limits_, deadline_);
    if (!workbook) return std::unexpected(workbook.error());
    const auto index = archive_.find(*workbook);
    if (!index)
      return std::unexpected(SheetError{false, fmt::format("no workbook part {}", support::debug_quote(*workbook))});
    SheetListHandler list;
    if (auto ok = parse_entry_xml(archive_, *index, list, limits_, deadline_); !ok)
      return std::unexpected(from_entry(ok.error()));
    auto rels = relationships(archive_, *workbook, limits_, deadline_);
    if (!rels) return std::unexpected(rels.error());
    names_ = std::move(list.names);
    parts_ = workbook_parts(*rels, *workbook, list.ids);

    if (const auto at = archive_.find(parts_.shared_strings.value_or("xl/sharedStrings.xml"))) {
      SharedStringsHandler handler(strings_);
      auto ok = parse_entry_xml(archive_, *at, handler, limits_, deadline_, [&] { return handler.error.has_value(); });
      if (handler.error) return std::unexpected(*handler.error);
      if (!ok) return std::unexpected(from_entry(ok.error()));
    }
    if (const auto at = archive_.find(parts_.styles.value_or("xl/styles.xml"))) {
      StylesHandler handler;
      // Without readable styles every number is a plain number.
      if (auto ok = parse_entry_xml(archive_, *at, handler, limits_, deadline_); ok) {
        handler.finish();
        formats_ = std::move(handler.cell_formats);
      } else if (ok.error().limit) {
        return std::unexpected(from_entry(ok.error()));
      }
    }
    return {};
  }

  [[nodiscard]] const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<void, SheetError> read_sheet(std::size_t index, SheetCells& cells) override {
    const auto at = archive_.find(parts_.sheet_parts.at(index));
    if (!at) return std::unexpected(SheetError{false, "no sheet part"});
    SheetDataHandler handler(cells, strings_, formats_);
    auto ok = parse_entry_xml(archive_, *at, handler, limits_, deadline_, [&] { return handler.error.has_value(); });
    if (handler.error) return std::unexpected(*handler.error);
    if (!ok) return std::unexpected(from_entry(ok.error()));
    return {};
  }

 private:
  ZipArchive archive_;
  const Limits& limits_;
  const Deadline& deadline_;
  std::vector<std::string> names_;
  WorkbookParts parts_;
  StringTable strings_;
  std::vector<DateFormat> formats_;
};

// --- .xlsb
// ------------------------------------------------------------------------

// The binary parts are sequences of records: a type and a size, each a
// little-endian base-128 number (at most 2 and 4 bytes), then the payload.
class RecordStream {
 public:
  // Records whose payload is larger than this are refused.
  static constexpr std::size_t kMaxRecord = std::size_t{16} << 20;

  // Appends `piece` and hands each complete record to `on_record`.
  template <typename OnRecord>
  std::expected<void, SheetError> feed(std::string_view piece, OnRecord&& on_record) {
    pending_.append(piece);
    std::size_t at = 0;
    while (true) {
      std::size_t p = at;
      std::uint32_t type = 0, size = 0;
      bool complete = true;
      for (int i = 0; i < 2; ++i) {
        if (p >= pending_.size()) {
          complete = false;
          break;
        }
        const auto b = static_cast<unsigned char>(pending_[p++]);
        type |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) break;
        if (i == 1) return std::unexpected(SheetError{false, "record type longer than two bytes"});
      }
      if (complete) {
        for (int i = 0; i < 4; ++i) {
          if (p >= pending_.size()) {
            complete = false;
            break;
          }
          const auto b = static_cast<unsigned char>(pending_[p++]);
          size |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
          if ((b & 0x80) == 0) break;
          if (i == 3) return std::unexpected(SheetError{false, "record size longer than four bytes"});
        }
      }
      if (complete && size > kMaxRecord)
        return std::unexpected(
            SheetError{true, fmt::format("record of {} bytes, above the limit of {} bytes", size, kMaxRecord)});
      if (!complete || pending_.size() - p < size) break;
      if (auto ok = on_record(type, std::string_view(pending_).substr(p, size)); !ok) return ok;
      at = p + size;
    }
    pending_.erase(0, at);
    return {};
  }

 private:
  std::string pending_;
};

// Little-endian reads within a record payload; a read past the end fails.
class Payload {
 public:
  explicit Payload(std::string_view data) : data_(data) {}
  template <typename T>
  std::optional<T> read() {
    if (data_.size() - at_ < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, data_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    if constexpr (std::endian::native == std::endian::big) static_assert(sizeof(T) == 0, "little-endian hosts only");
    return value;
  }
  bool skip(std::size_t n) {
    if (data_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }
  // A count of UTF-16 characters, then the characters.
  std::optional<std::string> wide_string() {
    const auto count = read<std::uint32_t>();
    if (!count) return std::nullopt;
    if (*count == 0xffffffffu) return std::string();  // the null string
    if (*count > (data_.size() - at_) / 2) return std::nullopt;
    std::string text = utf16le_to_utf8(data_.substr(at_, std::size_t{*count} * 2));
    at_ += std::size_t{*count} * 2;
    return text;
  }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

// Record types of the binary workbook parts.
enum : std::uint32_t {
  kRowHeader = 0x00,
  kCellBlank = 0x01,
  kCellRk = 0x02,
  kCellError = 0x03,
  kCellBool = 0x04,
  kCellReal = 0x05,
  kCellString = 0x06,
  kCellSharedString = 0x07,
  kFormulaString = 0x08,
  kFormulaNumber = 0x09,
  kFormulaBool = 0x0a,
  kFormulaError = 0x0b,
  kSharedStringItem = 0x13,
  kNumberFormat = 0x2c,
  kCellFormat = 0x2f,
  kCellRichString = 0x3e,
  kSheet = 0x9c,
  kBeginCellFormats = 0x269,
  kEndCellFormats = 0x26a,
};

class XlsbWorkbook final : public Workbook {
 public:
  XlsbWorkbook(ZipArchive archive, const Limits& limits, const Deadline& deadline)
      : archive_(std::move(archive)), limits_(limits), deadline_(deadline), strings_(limits) {}

  std::expected<void, SheetError> load() {
    auto workbook = main_part(archive_, "xl/workbook.bin", limits_, deadline_);
    if (!workbook) return std::unexpected(workbook.error());
    std::vector<std::string> ids;
    auto listed = records(*workbook, [&](std::uint32_t type, std::string_view data) -> std::expected<void, SheetError> {
      if (type != kSheet) return {};
      Payload p(data);
      if (!p.skip(8)) return std::unexpected(SheetError{false, "truncated sheet record"});
      auto id = p.wide_string();
      auto name = id ? p.wide_string() : std::nullopt;
      if (!name) return std::unexpected(SheetError{false, "truncated sheet record"});
      ids.push_back(std::move(*id));
      names_.push_back(std::move(*name));
      return {};
    });
    if (!listed) return listed;
    auto rels = relationships(archive_, *workbook, limits_, deadline_);
    if (!rels) return std::unexpected(rels.error());
    parts_ = workbook_parts(*rels, *workbook, ids);

    if (archive_.find(parts_.shared_strings.value_or("xl/sharedStrings.bin"))) {
      auto read = records(parts_.shared_strings.value_or("xl/sharedStrings.bin"),
                          [&](std::uint32_t type, std::string_view data) -> std::expected<void, SheetError> {
                            if (type != kSharedStringItem) return {};
                            Payload p(data);
                            auto text = p.skip(1) ? p.wide_string() : std::nullopt;
                            return strings_.add(text.value_or(""));
                          });
      if (!read) return read;
    }
    const std::string styles = parts_.styles.value_or("xl/styles.bin");
    if (archive_.find(styles)) {
      std::map<std::uint32_t, std::string> codes;
      std::vector<std::uint32_t> ids_of_formats;
      bool in_cell_formats = false;
      auto read = records(styles, [&](std::uint32_t type, std::string_view data) -> std::expected<void, SheetError> {
        Payload p(data);
        if (type == kBeginCellFormats) in_cell_formats = true;
        else if (type == kEndCellFormats) in_cell_formats = false;
        else if (type == kNumberFormat) {
          const auto id = p.read<std::uint16_t>();
          auto code = id ? p.wide_string() : std::nullopt;
          if (code) codes[*id] = std::move(*code);
        } else if (type == kCellFormat && in_cell_formats) {
          p.skip(2);
          ids_of_formats.push_back(p.read<std::uint16_t>().value_or(0));
        }
        return {};
      });
      if (!read && read.error().limit) return read;
      if (read) formats_ = cell_date_formats(ids_of_formats, codes);
    }
    return {};
  }

  [[nodiscard]] const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<void, SheetError> read_sheet(std::size_t index, SheetCells& cells) override {
    std::uint64_t row = 0;
    return records(parts_.sheet_parts.at(index),
                   [&](std::uint32_t type, std::string_view data) -> std::expected<void, SheetError> {
                     Payload p(data);
                     if (type == kRowHeader) {
                       row = p.read<std::uint32_t>().value_or(static_cast<std::uint32_t>(row + 1));
                       return {};
                     }
                     if (type > kFormulaError && type != kCellRichString) return {};
                     if (type == kCellBlank) return {};
                     const auto column = p.read<std::uint32_t>();
                     const auto style = p.read<std::uint32_t>();
                     if (!column || !style) return {};
                     const std::uint32_t xf = *style & 0xffffff;
                     auto number = [&](double v) { return number_cell(formats_, xf, v); };
                     Cell cell;
                     switch (type) {
                       case kCellRk:
                         if (auto rk = p.read<std::uint32_t>()) cell = number(rk_number(*rk));
                         break;
                       case kCellReal:
                       case kFormulaNumber:
                         if (auto v = p.read<double>()) cell = number(*v);
                         break;
                       case kCellError:
                       case kFormulaError:
                         if (auto code = p.read<std::uint8_t>(); code && binary_error(*code))
                           cell = CellError{*binary_error(*code)};
                         break;
                       case kCellBool:
                       case kFormulaBool:
                         if (auto v = p.read<std::uint8_t>()) cell = *v != 0;
                         break;
                       case kCellString:
                       case kFormulaString:
                         if (auto text = p.wide_string()) cell = std::move(*text);
                         break;
                       case kCellRichString:
                         if (p.skip(1))
                           if (auto text = p.wide_string()) cell = std::move(*text);
                         break;
                       case kCellSharedString:
                         if (auto i = p.read<std::uint32_t>())
                           if (auto text = strings_.at(*i)) cell = std::string(*text);
                         break;
                       default: break;
                     }
                     return cells.add(row, *column, cell);
                   });
  }

 private:
  template <typename OnRecord>
  std::expected<void, SheetError> records(const std::string& part, OnRecord&& on_record) {
    const auto index = archive_.find(part);
    if (!index) return std::unexpected(SheetError{false, fmt::format("no part {}", support::debug_quote(part))});
    RecordStream stream;
    std::optional<SheetError> failed;
    auto read = archive_.read_to(*index, [&](std::string_view piece) {
      if (auto ok = stream.feed(piece, on_record); !ok) {
        failed = ok.error();
        return false;
      }
      if (deadline_.expired()) {
        failed = SheetError{true, deadline_.message()};
        return false;
      }
      return true;
    });
    if (failed) return std::unexpected(*failed);
    if (!read) return std::unexpected(from_zip(read.error()));
    return {};
  }

  ZipArchive archive_;
  const Limits& limits_;
  const Deadline& deadline_;
  std::vector<std::string> names_;
  WorkbookParts parts_;
  StringTable strings_;
  std::vector<DateFormat> formats_;
};

template <typename Book>
std::expected<std::unique_ptr<Workbook>, SheetError> open_package(const std::string& path, const Limits& limits,
                                                                  const Deadline& deadline) {
  auto archive = ZipArchive::open_file(path, limits, deadline);
  if (!archive) {
    // A password-protected package is a compound file holding the package
    // encrypted.
    if (archive.error().kind == ZipError::Kind::NotZip && is_encrypted_package(path, limits, deadline))
      return std::unexpected(SheetError{false, std::string(kEncryptedDocument)});
    return std::unexpected(from_zip(archive.error()));
  }
  auto book = std::make_unique<Book>(std::move(*archive), limits, deadline);
  if (auto ok = book->load(); !ok) return std::unexpected(ok.error());
  return book;
}

}  // namespace

std::expected<std::unique_ptr<Workbook>, SheetError> open_xlsx(const std::string& path, const Limits& limits,
                                                               const Deadline& deadline) {
  return open_package<XlsxWorkbook>(path, limits, deadline);
}

std::expected<std::unique_ptr<Workbook>, SheetError> open_xlsb(const std::string& path, const Limits& limits,
                                                               const Deadline& deadline) {
  return open_package<XlsbWorkbook>(path, limits, deadline);
}

}  // namespace pellix::documents
