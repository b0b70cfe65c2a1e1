// Spreadsheets: the text of a typed cell, a sheet's used range as rows of
// text, and the workbook's content as the reader hands it back.
#include "documents/spreadsheet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "documents/file_extract.hpp"
#include "documents/readers.hpp"
#include "support/ascii.hpp"
#include "support/debug_quote.hpp"
#include "support/log.hpp"

namespace pellix::documents {
namespace {

// The shortest decimal text that reads back as `value`, never in exponent
// form (45292.5, 0.3, 1000000000000000000000).
std::string shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 400> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer.data(), end) : std::string("NaN");
}

// Four decimals in exponent form with the exponent as a plain number:
// 1.2340e-5, 1.2346e10.
std::string scientific(double value) {
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 64> buffer{};
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific, 4);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const auto e = text.find('e');
  if (ec != std::errc() || e == std::string_view::npos) return std::string(text);
  int exponent = 0;
  std::string_view digits = text.substr(e + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
  return fmt::format("{}e{}", text.substr(0, e), exponent);
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    std::array<char, 64> buffer{};
    const auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 0);
    return std::string(buffer.data(), end);
  }
  if (std::fabs(value) < 0.0001 || std::fabs(value) > 1e10) return scientific(value);
  return shortest(std::round(value * 10000.0) / 10000.0);
}

std::string format_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\t') out += "    ";
    else if (c == '\n') out += ' ';
    else if (c != '\r') out += c;
  }
  return out;
}

SheetError limit_error(std::string message) {
  return SheetError{true, std::move(message)};
}

}  // namespace

std::string_view error_name(CellErrorKind kind) {
  switch (kind) {
    case CellErrorKind::Div0: return "Div0";
    case CellErrorKind::NA: return "NA";
    case CellErrorKind::Name: return "Name";
    case CellErrorKind::Null: return "Null";
    case CellErrorKind::Num: return "Num";
    case CellErrorKind::Ref: return "Ref";
    case CellErrorKind::Value: return "Value";
    case CellErrorKind::GettingData: return "GettingData";
  }
  return "Value";
}

std::string format_cell_value(const Cell& cell) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return format_float(v); }
    std::string operator()(const std::string& v) const { return format_string(v); }
    std::string operator()(bool v) const { return v ? "TRUE" : "FALSE"; }
    std::string operator()(const DateSerial& v) const { return shortest(v.serial); }
    std::string operator()(const IsoDateTime& v) const { return v.text; }
    std::string operator()(const IsoDuration& v) const { return v.text; }
    std::string operator()(const CellError& v) const { return fmt::format("#ERR:{}", error_name(v.kind)); }
  };
  return std::visit(Visitor{}, cell);
}

std::optional<CellErrorKind> parse_cell_error(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, CellErrorKind>, 8> kCodes{{
      {"#DIV/0!", CellErrorKind::Div0},
      {"#N/A", CellErrorKind::NA},
      {"#NAME?", CellErrorKind::Name},
      {"#NULL!", CellErrorKind::Null},
      {"#NUM!", CellErrorKind::Num},
      {"#REF!", CellErrorKind::Ref},
      {"#VALUE!", CellErrorKind::Value},
      {"#GETTING_DATA", CellErrorKind::GettingData},
  }};
  for (const auto& [code, kind] : kCodes)
    if (text == code) return kind;
  return std::nullopt;
}

std::optional<CellErrorKind> binary_error(std::uint8_t code) {
  switch (code) {
    case 0x00: return CellErrorKind::Null;
    case 0x07: return CellErrorKind::Div0;
    case 0x0f: return CellErrorKind::Value;
    case 0x17: return CellErrorKind::Ref;
    case 0x1d: return CellErrorKind::Name;
    case 0x24: return CellErrorKind::Num;
    case 0x2a: return CellErrorKind::NA;
    case 0x2b: return CellErrorKind::GettingData;
    default: return std::nullopt;
  }
}

// A 30-bit integer or the top 30 bits of a double, divided by 100 when the
// lowest bit says so.
double rk_number(std::uint32_t rk) {
  double value = 0;
  if (rk & 2) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xfffffffcu) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 1) ? value / 100 : value;
}

DateFormat classify_number_format(std::uint32_t id, std::string_view code) {
  if (code.empty()) {
    // The built-in formats: 14-22 dates and times, 45-47 minutes and elapsed
    // hours, 27-36 and 50-58 the East Asian date formats.
    if (id == 46) return {true, true};
    const bool date =
        (id >= 14 && id <= 22) || (id >= 45 && id <= 47) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58);
    return {date, false};
  }
  DateFormat result;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is shown as it stands (or pads)
    } else if (c == '[') {
      const auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      const std::string_view inside = code.substr(i + 1, close - i - 1);
      // [h], [mm], [ss]: elapsed time. Colours, conditions and locales are not.
      if (!inside.empty() && std::all_of(inside.begin(), inside.end(), [](char x) {
            x = support::ascii::lower(x);
            return x == 'h' || x == 'm' || x == 's';
          })) {
        result = {true, true};
      }
      i = close;
    } else {
      const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == 'd' || lower == 'm' || lower == 'y' || lower == 'h' || lower == 's') result.date = true;
    }
  }
  return result;
}

std::vector<DateFormat> cell_date_formats(const std::vector<std::uint32_t>& style_format_ids,
                                          const std::map<std::uint32_t, std::string>& codes) {
  std::vector<DateFormat> formats;
  formats.reserve(style_format_ids.size());
  for (const auto id : style_format_ids) {
    const auto code = codes.find(id);
    formats.push_back(classify_number_format(id, code == codes.end() ? std::string_view{} : code->second));
  }
  return formats;
}

Cell number_cell(const std::vector<DateFormat>& formats, std::size_t style, double value) {
  if (style < formats.size() && formats[style].date) return DateSerial{value, formats[style].duration};
  return value;
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) |
                                      (static_cast<unsigned char>(bytes[i + 1]) << 8));
  };
  auto put = [&](std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t c = unit(i);
    if (c >= 0xd800 && c < 0xdc00 && i + 3 < bytes.size()) {
      const std::uint32_t low = unit(i + 2);
      if (low >= 0xdc00 && low < 0xe000) {
        put(0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00));
        i += 2;
        continue;
      }
    }
    put(c >= 0xd800 && c < 0xe000 ? 0xfffd : c);
  }
  return out;
}

std::expected<void, SheetError> StringTable::add(std::string_view text) {
  if (offsets_.size() >= limits_.max_cells)
    return std::unexpected(
        limit_error(fmt::format("shared string table holds more than the limit of {} strings", limits_.max_cells)));
  if (text.size() > limits_.max_entry_bytes - std::min<std::uint64_t>(text_.size(), limits_.max_entry_bytes))
    return std::unexpected(
        limit_error(fmt::format("shared strings are larger than the limit of {} bytes", limits_.max_entry_bytes)));
  offsets_.push_back(text_.size());
  text_ += text;
  return {};
}

std::optional<std::string_view> StringTable::at(std::uint64_t index) const {
  if (index >= offsets_.size()) return std::nullopt;
  const std::size_t begin = offsets_[index];
  const std::size_t end = index + 1 < offsets_.size() ? offsets_[index + 1] : text_.size();
  return std::string_view(text_).substr(begin, end - begin);
}

std::expected<void, SheetError> SheetCells::add(std::uint64_t row, std::uint64_t column, const Cell& cell) {
  if (std::holds_alternative<std::monostate>(cell)) return {};
  if (cells_.size() >= limits_.max_cells)
    return std::unexpected(limit_error(fmt::format("sheet holds more than the limit of {} cells", limits_.max_cells)));
  const std::string text = format_cell_value(cell);
  if (text.size() > limits_.max_content_bytes - std::min<std::uint64_t>(text_.size(), limits_.max_content_bytes))
    return std::unexpected(
        limit_error(fmt::format("text is larger than the limit of {} bytes", limits_.max_content_bytes)));
  cells_.push_back(Kept{row, column, text_.size(), static_cast<std::uint32_t>(text.size()),
                        static_cast<std::uint32_t>(cells_.size())});
  text_ += text;
  return {};
}

std::expected<std::vector<std::string>, SheetError> SheetCells::rows(std::uint64_t budget) {
  std::vector<std::string> rows;
  if (cells_.empty()) return rows;
  std::sort(cells_.begin(), cells_.end(), [](const Kept& a, const Kept& b) {
    if (a.row != b.row) return a.row < b.row;
    if (a.column != b.column) return a.column < b.column;
    return a.order < b.order;
  });
  std::uint64_t first = UINT64_MAX, last = 0;
  for (const auto& c : cells_) {
    first = std::min(first, c.column);
    last = std::max(last, c.column);
  }
  const std::uint64_t tabs = last - first;
  std::uint64_t used = 0;
  const auto too_large = [&] {
    return std::unexpected(
        limit_error(fmt::format("text is larger than the limit of {} bytes", limits_.max_content_bytes)));
  };
  for (std::size_t at = 0; at < cells_.size();) {
    std::size_t end = at;
    while (end < cells_.size() && cells_[end].row == cells_[at].row) ++end;
    // The last value written at a position is the cell's.
    std::vector<const Kept*> row;
    std::uint64_t text_bytes = 0;
    for (std::size_t i = at; i < end; ++i) {
      if (i + 1 < end && cells_[i + 1].column == cells_[i].column) continue;
      row.push_back(&cells_[i]);
      text_bytes += cells_[i].length;
    }
    at = end;
    if (text_bytes == 0) continue;
    const std::uint64_t size = text_bytes + tabs + (rows.empty() ? 0 : 1);
    if (size > budget - std::min(used, budget)) return too_large();
    used += size;
    std::string line;
    line.reserve(static_cast<std::size_t>(text_bytes + tabs));
    std::uint64_t column = first;
    for (const Kept* c : row) {
      line.append(static_cast<std::size_t>(c->column - column), '\t');
      column = c->column;
      line.append(text_, static_cast<std::size_t>(c->offset), c->length);
    }
    line.append(static_cast<std::size_t>(last - column), '\t');
    rows.push_back(std::move(line));
  }
  cells_ = {};
  text_ = {};
  return rows;
}

std::expected<std::unique_ptr<Workbook>, SheetError> open_workbook(const std::string& path, std::string_view extension,
                                                                   const Limits& limits, const Deadline& deadline) {
  if (extension == ".xlsx" || extension == ".xlsm") return open_xlsx(path, limits, deadline);
  if (extension == ".xlsb") return open_xlsb(path, limits, deadline);
  if (extension == ".xls") return open_xls(path, limits, deadline);
  if (extension == ".ods") return open_ods(path, limits, deadline);
  return std::unexpected(
      SheetError{false, fmt::format("the extension {} is not a workbook format", support::debug_quote(extension))});
}

std::expected<std::string, ExtractionError> workbook_content(Workbook& workbook, const Limits& limits,
                                                             const Deadline& deadline) {
  const auto& names = workbook.sheet_names();
  if (names.empty())
    return std::unexpected(ExtractionError{ExtractionError::Kind::NoContentFound, "Workbook has no sheets"});
  constexpr std::string_view kRule = "\n\n---\n\n";
  std::string content;
  bool any = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto failed = [&](const SheetError& error) {
      return std::unexpected(
          ExtractionError{ExtractionError::Kind::PlatformError,
                          fmt::format("Failed to read sheet {}: {}", support::debug_quote(names[i]), error.message)});
    };
    if (deadline.expired()) return failed(limit_error(deadline.message()));
    SheetCells cells(limits);
    if (auto read = workbook.read_sheet(i, cells); !read) {
      if (read.error().limit) return failed(read.error());
      support::log::debug("[EXCEL] Skipping sheet {}: {}", support::debug_quote(names[i]), read.error().message);
      continue;
    }
    const std::uint64_t used = content.size() + (any ? kRule.size() : 0);
    auto rows = cells.rows(limits.max_content_bytes - std::min(used, limits.max_content_bytes));
    if (!rows) return failed(rows.error());
    if (rows->empty()) continue;
    if (any) content += kRule;
    content += fmt::format("# Sheet {}: {}\n# Rows: {}\n\n", i + 1, names[i], rows->size());
    content += join(*rows, "\n");
    any = true;
    if (content.size() > limits.max_content_bytes)
      return failed(limit_error(fmt::format("text is larger than the limit of {} bytes", limits.max_content_bytes)));
  }
  if (!any) return std::unexpected(ExtractionError{ExtractionError::Kind::NoContentFound, "All sheets are empty"});
  return content;
}

std::expected<ExtractedContent, ExtractionError> extract_excel(DocumentContext& ctx,
                                                               const std::filesystem::path& path) {
  auto reading = start_reading(ctx, path, "[EXCEL]");
  if (!reading) return std::unexpected(reading.error());
  auto result = [&]() -> std::expected<ExtractedContent, ExtractionError> {
    const auto extension = lower_extension(reading->copy.path());
    auto workbook = open_workbook(reading->copy.path().string(), extension.value_or(""), ctx.limits, reading->deadline);
    if (!workbook)
      return std::unexpected(ExtractionError{ExtractionError::Kind::PlatformError,
                                             fmt::format("Failed to open workbook: {}", workbook.error().message)});
    auto content = workbook_content(**workbook, ctx.limits, reading->deadline);
    if (!content) return std::unexpected(content.error());
    return ExtractedContent{"excel",        std::move(*content),     "Microsoft Excel", "spreadsheet_cells",
                            reading->title, ctx.clock.unix_seconds()};
  }();
  if (const auto error = reading->copy.remove())
    support::log::warn("[EXCEL] Failed to remove temp file: {}", error.message());
  return result;
}

}  // namespace pellix::documents
