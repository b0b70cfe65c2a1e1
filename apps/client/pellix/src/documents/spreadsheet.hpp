// Spreadsheets: typed cells, their text, and the workbook readers behind one
// interface (.xlsx/.xlsm and .xlsb packages, .ods, and .xls: BIFF8 or BIFF5 in a
// compound file). A sheet's used range is the rectangle from its first to its
// last cell holding a value; only those cells are kept, as text, so rows
// that hold nothing (a million repeated empty rows, say) cost nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "documents/limits.hpp"

namespace pellix::documents {

// --- typed cells
// ---------------------------------------------------------------

enum class CellErrorKind { Div0, NA, Name, Null, Num, Ref, Value, GettingData };
struct CellError {
  CellErrorKind kind;
};
// A serial date: whole days since the workbook's epoch, the fraction the time
// of day. `duration` for elapsed-time formats.
struct DateSerial {
  double serial = 0;
  bool duration = false;
};
struct IsoDateTime {
  std::string text;
};
struct IsoDuration {
  std::string text;
};
using Cell = std::variant<std::monostate, std::int64_t, double, std::string, bool, DateSerial, IsoDateTime, IsoDuration,
                          CellError>;

std::string_view error_name(CellErrorKind kind);
std::string format_cell_value(const Cell& cell);

// The error code of a spreadsheet formula result ("#DIV/0!") as our kind.
std::optional<CellErrorKind> parse_cell_error(std::string_view text);
// The error codes and the compact numbers (RK) of the binary formats.
std::optional<CellErrorKind> binary_error(std::uint8_t code);
double rk_number(std::uint32_t rk);
// Whether number format `id` (with its format text, when the workbook defines
// one) shows a date or time; a duration for elapsed-time formats ([h]:mm).
struct DateFormat {
  bool date = false;
  bool duration = false;
};
DateFormat classify_number_format(std::uint32_t id, std::string_view code);
// The date kind of each cell style, from the number format id of each style
// and the workbook's own format texts by id.
std::vector<DateFormat> cell_date_formats(const std::vector<std::uint32_t>& style_format_ids,
                                          const std::map<std::uint32_t, std::string>& codes);
// A number cell: a date serial when its style shows a date.
Cell number_cell(const std::vector<DateFormat>& formats, std::size_t style, double value);

// --- a sheet's used range
// ------------------------------------------------------

struct SheetError {
  bool limit = false;  // a size, count or time limit: ends the whole workbook
  std::string message;
};

// The cells of one sheet that hold a value, as text, in any order; rows()
// gives the used range row by row.
class SheetCells {
 public:
  explicit SheetCells(const Limits& limits) : limits_(limits) {}
  // An empty cell is not kept and does not widen the range.
  std::expected<void, SheetError> add(std::uint64_t row, std::uint64_t column, const Cell& cell);
  // Each row of the used range: every cell from the first to the last used
  // column, joined with tabs; rows whose texts are all empty are left out.
  // The rows together stay within `budget` bytes.
  std::expected<std::vector<std::string>, SheetError> rows(std::uint64_t budget);
  [[nodiscard]] std::size_t size() const { return cells_.size(); }

 private:
  struct Kept {
    std::uint64_t row;
    std::uint64_t column;
    std::uint64_t offset;  // of its text in text_
    std::uint32_t length;
    std::uint32_t order;  // a later value for the same position wins
  };
  const Limits& limits_;
  std::vector<Kept> cells_;
  std::string text_;
};

// The shared strings of a workbook, kept in one buffer (a table of millions
// of short strings would otherwise cost more in headers than in text).
class StringTable {
 public:
  explicit StringTable(const Limits& limits) : limits_(limits) {}
  std::expected<void, SheetError> add(std::string_view text);
  [[nodiscard]] std::optional<std::string_view> at(std::uint64_t index) const;

 private:
  const Limits& limits_;
  std::vector<std::size_t> offsets_;
  std::string text_;
};

// --- workbooks
// -----------------------------------------------------------------

class Workbook {
 public:
  virtual ~Workbook() = default;
  // In workbook order.
  [[nodiscard]] virtual const std::vector<std::string>& sheet_names() const = 0;
  // Reads the cells of sheet `index` into `cells`. A malformed sheet is an
  // error without `limit` (the sheet is skipped); a limit ends the workbook.
  virtual std::expected<void, SheetError> read_sheet(std::size_t index, SheetCells& cells) = 0;
};

// Opens the workbook at `path`, its format chosen by `extension` (".xlsx",
// ".xlsm", ".xlsb", ".xls" or ".ods"). `limits` and `deadline` must outlive
// the workbook.
std::expected<std::unique_ptr<Workbook>, SheetError> open_workbook(const std::string& path, std::string_view extension,
                                                                   const Limits& limits, const Deadline& deadline);
std::expected<std::unique_ptr<Workbook>, SheetError> open_xlsx(const std::string& path, const Limits& limits,
                                                               const Deadline& deadline);
std::expected<std::unique_ptr<Workbook>, SheetError> open_xlsb(const std::string& path, const Limits& limits,
                                                               const Deadline& deadline);
std::expected<std::unique_ptr<Workbook>, SheetError> open_ods(const std::string& path, const Limits& limits,
                                                              const Deadline& deadline);
std::expected<std::unique_ptr<Workbook>, SheetError> open_xls(const std::string& path, const Limits& limits,
                                                              const Deadline& deadline);

// UTF-16LE code units to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);

}  // namespace pellix::documents
