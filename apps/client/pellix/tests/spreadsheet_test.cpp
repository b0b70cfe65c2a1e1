// The spreadsheet reader on workbooks made by other programs (Excel itself,
// through the R packages' sample files; xlsxwriter, openpyxl, odfpy, xlwt and
// LibreOffice) and on hand-built ones: each workbook's text is compared
// exactly with what another reader sees in the file (the .expected.txt
// beside it). Then the cell texts, the used range and hostile workbooks.
#include "documents/spreadsheet.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "documents/compound_writer.hpp"
#include "documents/file_extract.hpp"
#include "documents/readers.hpp"
#include "documents/zip.hpp"
#include "documents/zip_writer.hpp"
#include "run_binary.hpp"
#include "support/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace pellix;
using namespace pellix::documents;
using ::testing::HasSubstr;

namespace {

const fs::path kFixtures = PELLIX_DOCUMENT_FIXTURES;

using pellix::testing::slurp;

bool is_workbook(const fs::path& path) {
  const auto ext = path.extension();
  return ext == ".xlsx" || ext == ".xlsm" || ext == ".xlsb" || ext == ".xls" || ext == ".ods";
}

class Spreadsheets : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = temp_.path();
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }

  [[nodiscard]] bool no_leftovers() const {
    return !fs::exists(runtime_ / "pellix") || fs::is_empty(runtime_ / "pellix");
  }
  std::string run(const fs::path& path, const Limits& limits = Limits{}) {
    DocumentContext ctx{clock_, limits};
    auto result = extract_excel(ctx, path);
    if (!result) return "ERROR " + result.error().display();
    return result->content;
  }

  support::testing::TempDir temp_{"pellix-sheet-test"};
  fs::path runtime_;
  SimulatedClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))};
};

TEST_F(Spreadsheets, WorkbooksMadeByOtherProgramsReadExactly) {
  int read = 0;
  for (const char* folder :
       {"readxl", "openxlsx", "xlsxwriter", "openpyxl", "odfpy", "xlwt", "libreoffice", "handmade"}) {
    for (const auto& entry : fs::directory_iterator(kFixtures / folder)) {
      const fs::path path = entry.path();
      if (!is_workbook(path) || !fs::exists(path.string() + ".expected.txt")) continue;
      SCOPED_TRACE(path.string());
      EXPECT_EQ(run(path), slurp(path.string() + ".expected.txt"));
      EXPECT_TRUE(no_leftovers());
      ++read;
    }
  }
  // Every format is among them.
  EXPECT_GE(read, 20);
}

TEST_F(Spreadsheets, BinaryWorkbookReadsLikeItsTwin) {
  const std::string binary = run(kFixtures / "handmade/generated.xlsb");
  EXPECT_THAT(binary, ::testing::StartsWith("# Sheet 1: Figures\n# Rows: 6\n\n"));
  EXPECT_EQ(binary, run(kFixtures / "handmade/generated_twin.xlsx"));
}

TEST_F(Spreadsheets, RecordFields) {
  DocumentContext ctx{clock_};
  auto result = extract_excel(ctx, kFixtures / "readxl/datasets.xls");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->source, "excel");
  EXPECT_EQ(result->app_name, "Microsoft Excel");
  EXPECT_EQ(result->extraction_method, "spreadsheet_cells");
  EXPECT_EQ(result->title, "datasets.xls");
  EXPECT_EQ(result->timestamp, 1767225600);
  EXPECT_TRUE(no_leftovers());
}

TEST(CellText, AsTheReaderWritesIt) {
  const std::vector<std::pair<Cell, std::string>> cases{
      {Cell{std::int64_t{-42}}, "-42"},
      {Cell{std::int64_t{9'007'199'254'740'993}}, "9007199254740993"},
      {Cell{3.0}, "3"},
      {Cell{1234.5}, "1234.5"},
      {Cell{0.1 + 0.2}, "0.3"},
      {Cell{3.14159}, "3.1416"},
      {Cell{2.5}, "2.5"},
      {Cell{0.00001234}, "1.2340e-5"},
      {Cell{12345678901.5}, "1.2346e10"},
      {Cell{1e15}, "1.0000e15"},
      {Cell{1e-7}, "1.0000e-7"},
      {Cell{-0.0}, "-0"},
      {Cell{0.0}, "0"},
      {Cell{0.0001}, "0.0001"},
      {Cell{-1.00005}, "-1.0001"},  // halves away from zero
      {Cell{999999999999999.0}, "999999999999999"},
      {Cell{std::string("a\tb")}, "a    b"},
      {Cell{std::string("a\nb")}, "a b"},
      {Cell{std::string("a\r\nb")}, "a b"},
      {Cell{true}, "TRUE"},
      {Cell{false}, "FALSE"},
      {Cell{DateSerial{45292.0}}, "45292"},
      {Cell{DateSerial{45292.5}}, "45292.5"},
      {Cell{DateSerial{45292.123456789}}, "45292.123456789"},
      {Cell{IsoDateTime{"2024-01-01T10:00:00"}}, "2024-01-01T10:00:00"},
      {Cell{IsoDuration{"PT12H30M00S"}}, "PT12H30M00S"},
      {Cell{CellError{CellErrorKind::Div0}}, "#ERR:Div0"},
      {Cell{CellError{CellErrorKind::GettingData}}, "#ERR:GettingData"},
      {Cell{}, ""},
  };
  for (const auto& [cell, text] : cases) EXPECT_EQ(format_cell_value(cell), text) << text;
  EXPECT_EQ(format_cell_value(Cell{std::numeric_limits<double>::quiet_NaN()}), "NaN");
  EXPECT_EQ(format_cell_value(Cell{-std::numeric_limits<double>::infinity()}), "-inf");
}

TEST(CellText, DateFormatsAndErrorCodes) {
  const std::vector<std::tuple<std::uint32_t, std::string_view, bool, bool>> cases{
      {14, "", true, false},
      {22, "", true, false},
      {46, "", true, true},
      {0, "", false, false},
      {2, "", false, false},
      {164, "yyyy-mm-dd", true, false},
      {164, "[h]:mm:ss", true, true},
      {164, "0.00E+00", false, false},
      {164, "\"days\" 0", false, false},
      {164, "[Red]0.0", false, false},
      {164, "[$-409]mmm d", true, false},
      {164, "General", false, false},
      {164, "#,##0\\ \"h\"", false, false},
      {164, "@", false, false},
  };
  for (const auto& [id, code, date, duration] : cases) {
    const auto got = classify_number_format(id, code);
    EXPECT_EQ(got.date, date) << id << " " << code;
    EXPECT_EQ(got.duration, duration) << id << " " << code;
  }
  EXPECT_EQ(parse_cell_error("#DIV/0!"), CellErrorKind::Div0);
  EXPECT_EQ(parse_cell_error("#N/A"), CellErrorKind::NA);
  EXPECT_EQ(parse_cell_error("#GETTING_DATA"), CellErrorKind::GettingData);
  EXPECT_EQ(parse_cell_error("#div/0!"), std::nullopt);
  EXPECT_DOUBLE_EQ(rk_number(0x3ff00000), 1.0);       // a double's top bits
  EXPECT_DOUBLE_EQ(rk_number((123 << 2) | 3), 1.23);  // an integer in hundredths
  EXPECT_DOUBLE_EQ(rk_number(static_cast<std::uint32_t>(-5 << 2) | 2), -5.0);
}

TEST(UsedRange, FromTheFirstToTheLastUsedCell) {
  const Limits limits;
  SheetCells cells(limits);
  // Out of order, starting in column C, a later value for the same position
  // winning, an empty string widening the range, an all-empty row dropped.
  ASSERT_TRUE(cells.add(5, 4, Cell{std::string("e5")}));
  ASSERT_TRUE(cells.add(2, 2, Cell{1.0}));
  ASSERT_TRUE(cells.add(2, 2, Cell{2.0}));
  ASSERT_TRUE(cells.add(3, 6, Cell{std::string()}));
  ASSERT_TRUE(cells.add(4, 3, Cell{}));
  auto rows = cells.rows(1 << 20);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::string>{"2\t\t\t\t", "\t\te5\t\t"}));

  Limits few;
  few.max_cells = 2;
  SheetCells bounded(few);
  ASSERT_TRUE(bounded.add(0, 0, Cell{1.0}));
  ASSERT_TRUE(bounded.add(0, 1, Cell{1.0}));
  auto over = bounded.add(0, 2, Cell{1.0});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().limit);
  EXPECT_EQ(over.error().message, "sheet holds more than the limit of 2 cells");

  // Two cells far apart in one row: the tabs between them count against the
  // text limit before anything is written.
  SheetCells wide(limits);
  ASSERT_TRUE(wide.add(0, 0, Cell{std::string("a")}));
  ASSERT_TRUE(wide.add(1, 4'000'000'000ull, Cell{std::string("b")}));
  auto too_wide = wide.rows(limits.max_content_bytes);
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().message, "text is larger than the limit of 16777216 bytes");
}

TEST_F(Spreadsheets, HostileWorkbooksNameTheLimit) {
  const std::vector<std::pair<const char*, std::string>> cases{
      {"fat_cycle.xls",
       "ERROR Platform error: Failed to open workbook: the "
       "sector chain of the directory loops back to sector"},
      {"huge_sector_count.xls",
       "ERROR Platform error: Failed to open workbook: compound file declares "
       "4294967280 allocation table sectors, above the"},
      {"truncated_stream.xls",
       "ERROR Platform error: Failed to open workbook: stream \"Workbook\" is "
       "truncated: its sectors hold"},
      {"truncated_file.xls",
       "ERROR Platform error: Failed to open workbook: "
       "allocation table sector"},
      {"repeated_content.ods",
       "ERROR Platform error: Failed to read sheet \"Huge\": sheet holds more "
       "than the limit of 2000000 cells"},
      {"truncated.docx", "ERROR Platform error: Failed to open workbook: not a zip archive"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    fs::path path = kFixtures / "handmade" / name;
    if (path.extension() == ".docx") {
      // A damaged package under a workbook's name.
      fs::copy_file(path, runtime_ / "damaged.xlsx");
      path = runtime_ / "damaged.xlsx";
    }
    EXPECT_THAT(run(path), ::testing::StartsWith(message));
    EXPECT_TRUE(no_leftovers());
  }
  // A directory listing more entries than the limit.
  Limits few_entries;
  few_entries.max_entries = 2;
  EXPECT_EQ(
      run(kFixtures / "xlwt/cells.xls", few_entries),
      "ERROR Platform error: Failed to open workbook: compound file directory lists more than the limit of 2 entries");
  // A spent deadline ends the reading with the limit.
  Limits late;
  late.time_limit = std::chrono::milliseconds(0);
  EXPECT_THAT(run(kFixtures / "readxl/datasets.xlsx", late), HasSubstr("time limit of 0 s exceeded"));
}

TEST_F(Spreadsheets, HandBuiltPackagesSheetsSkippedEmptyOrMissing) {
  constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  constexpr std::string_view kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const auto workbook = [&](const std::string& name, const std::vector<std::string>& sheets,
                            std::vector<pellix::testing::ZipPart> parts) {
    std::string xml = fmt::format("<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets>", kMain, kRel);
    std::string rels =
        "<Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/"
        "relationships\">";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      xml += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", sheets[i], i + 1, i + 1);
      rels += fmt::format(
          "<Relationship Id=\"rId{}\" Type=\"{}/worksheet\" "
          "Target=\"worksheets/sheet{}.xml\"/>",
          i + 1, kRel, i + 1);
    }
    parts.push_back({"xl/workbook.xml", xml + "</sheets></workbook>"});
    parts.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
    const fs::path path = runtime_ / name;
    std::ofstream(path, std::ios::binary) << pellix::testing::make_zip(parts);
    return path;
  };
  const auto sheet = [&](int n, const std::string& data) {
    return pellix::testing::ZipPart{
        fmt::format("xl/worksheets/sheet{}.xml", n),
        fmt::format("<worksheet xmlns=\"{}\"><sheetData>{}</sheetData></worksheet>", kMain, data)};
  };
  const std::string row =
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c><c "
      "r=\"B1\"><v>1</v></c></row>";
  EXPECT_EQ(run(workbook("none.xlsx", {}, {})), "ERROR No content found: Workbook has no sheets");
  EXPECT_EQ(
      run(workbook("empty.xlsx", {"A", "B"}, {sheet(1, ""), sheet(2, "<row r=\"3\"><c r=\"A3\" s=\"1\"/></row>")})),
      "ERROR No content found: All sheets are empty");
  // The second sheet's part is missing and the third is malformed: both are
  // skipped, and still count in the numbering.
  EXPECT_EQ(
      run(workbook("gaps.xlsx", {"One", "Two", "Three", "Four"}, {sheet(1, row), sheet(3, "<row><c"), sheet(4, row)})),
      "# Sheet 1: One\n# Rows: 1\n\nx\t1\n\n---\n\n# Sheet 4: Four\n# "
      "Rows: 1\n\nx\t1");
  // An inline string's text is its <is>, whatever <v> stands beside it.
  EXPECT_EQ(run(workbook("inline.xlsx", {"S"},
                         {sheet(1,
                                "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><v>1.0</v><is><t>1.</t></is></c>"
                                "<c r=\"B1\" t=\"inlineStr\"><is><t>x</t></is><v>9</v></c></row>")})),
            "# Sheet 1: S\n# Rows: 1\n\n1.\tx");
  // Another extension is no workbook.
  fs::copy_file(kFixtures / "readxl/datasets.xlsx", runtime_ / "datasets.csv");
  EXPECT_EQ(run(runtime_ / "datasets.csv"),
            "ERROR Platform error: Failed to open workbook: the extension "
            "\".csv\" is not a workbook format");
  EXPECT_TRUE(no_leftovers());
}

// The parts of a package as a writer might name them otherwise.
std::vector<pellix::testing::ZipPart> renamed_parts(const fs::path& package, char (*rename)(char)) {
  const Deadline deadline(std::chrono::seconds(30));
  auto archive = ZipArchive::open_file(package.string(), Limits{}, deadline);
  EXPECT_TRUE(archive) << archive.error().message;
  std::vector<pellix::testing::ZipPart> parts;
  for (std::size_t i = 0; archive && i < archive->size(); ++i) {
    std::string name = archive->entry(i).name;
    for (char& c : name) c = rename(c);
    parts.push_back({name, archive->read(i).value_or("")});
  }
  return parts;
}

TEST_F(Spreadsheets, PartNamesReadWithoutCaseAndWithBackslashes) {
  const std::vector<std::pair<const char*, char (*)(char)>> renames{
      {"upper case", [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }},
      {"backslashes", [](char c) { return c == '/' ? '\\' : c; }},
  };
  // Shared strings in each: a part the reader misses reads as empty cells.
  for (const char* name : {"readxl/datasets.xlsx", "handmade/generated.xlsb", "handmade/generated_twin.xlsx"}) {
    const fs::path original = kFixtures / name;
    const std::string expected = run(original);
    ASSERT_THAT(expected, ::testing::StartsWith("# Sheet 1: "));
    for (const auto& [how, rename] : renames) {
      SCOPED_TRACE(std::string(name) + ", " + how);
      const fs::path copy = runtime_ / ("renamed" + original.extension().string());
      std::ofstream(copy, std::ios::binary | std::ios::trunc)
          << pellix::testing::make_zip(renamed_parts(original, rename));
      EXPECT_EQ(run(copy), expected);
    }
  }
  EXPECT_TRUE(no_leftovers());
}

// The records of an Excel 5/95 workbook stream: the globals (a code page
// when `code_page` is set, a date format, two cell formats, one sheet),
// then the sheet's cells. `texts` are 8-bit in the code page: the sheet's
// name, a label, a formatted label and a formula's string result.
std::string biff5_book(std::optional<std::uint16_t> code_page, const std::array<std::string, 4>& texts) {
  using pellix::testing::put16;
  using pellix::testing::put32;
  const auto record = [](std::uint16_t type, const std::string& data) {
    std::string r;
    put16(r, type);
    put16(r, static_cast<unsigned>(data.size()));
    return r + data;
  };
  const auto bof = [](unsigned kind) {
    std::string d;
    put16(d, 0x0500), put16(d, kind), put16(d, 0x0dbb), put16(d, 0x07cc);
    return d;
  };
  const auto cell = [](unsigned row, unsigned column, unsigned xf) {
    std::string d;
    put16(d, row), put16(d, column), put16(d, xf);
    return d;
  };
  const auto text16 = [](const std::string& t) {
    std::string d;
    put16(d, static_cast<unsigned>(t.size()));
    return d + t;
  };
  const auto number = [](double v) {
    std::string d(8, '\0');
    std::memcpy(d.data(), &v, 8);
    return d;
  };
  std::string globals = record(0x0809, bof(0x0005));
  if (code_page) {
    std::string d;
    put16(d, *code_page);
    globals += record(0x0042, d);
  }
  std::string format;
  put16(format, 164);
  format += static_cast<char>(10);
  format += "yyyy-mm-dd";
  globals += record(0x041e, format);
  for (unsigned fmt_id : {0u, 164u}) {
    std::string xf;
    put16(xf, 0), put16(xf, fmt_id);
    xf.append(12, '\0');
    globals += record(0x00e0, xf);
  }
  const auto sheet_entry = [&](std::uint32_t offset) {
    std::string d;
    put32(d, offset);
    d += '\0';  // visible
    d += '\0';  // a worksheet
    d += static_cast<char>(texts[0].size());
    return record(0x0085, d + texts[0]);
  };
  const std::size_t offset = globals.size() + sheet_entry(0).size() + 4;
  globals += sheet_entry(static_cast<std::uint32_t>(offset)) + record(0x000a, "");

  std::string sheet = record(0x0809, bof(0x0010));
  sheet += record(0x0204, cell(0, 0, 0) + text16(texts[1]));
  sheet += record(0x0203, cell(0, 1, 0) + number(45292.123456789));
  sheet += record(0x0203, cell(0, 2, 1) + number(45292.123456789));
  std::string runs;
  put16(runs, 0);  // one run: from the first character, font 0
  sheet += record(0x00d6, cell(1, 0, 0) + text16(texts[2]) + static_cast<char>(1) + runs);
  std::string rk;
  put32(rk, (7u << 2) | 2u);
  sheet += record(0x027e, cell(1, 1, 0) + rk);
  std::string result("\0\0\0\0\0\0\xff\xff", 8);
  sheet += record(0x0006, cell(2, 0, 0) + result + std::string(8, '\0'));
  sheet += record(0x0207, text16(texts[3]));
  sheet += record(0x0205, cell(2, 2, 0) + std::string("\x01\x00", 2));
  sheet += record(0x000a, "");
  return globals + sheet;
}

TEST_F(Spreadsheets, ExcelFiveWorkbooksReadInTheirCodePage) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> code_page;
    std::array<std::string, 4> texts;
    std::array<std::string, 4> utf8;
  };
  const std::vector<Case> cases{
      // Without a CODEPAGE record: Windows-1252.
      {"western", std::nullopt, {"Caf\xe9", "na\xefve", "\x80 5", "r\xe9sum\xe9"}, {"Café", "naïve", "€ 5", "résumé"}},
      {"cyrillic",
       1251,
       {"\xcb\xe8\xf1\xf2 1", "\xcf\xf0\xe8\xe2\xe5\xf2", "\xec\xe8\xf0", "\xc4\xe0"},
       {"Лист 1", "Привет", "мир", "Да"}},
      // A code page the C library has no converter for reads as 1252.
      {"unknown code page", 4242, {"S\xe9", "\xe0", "b", "c"}, {"Sé", "à", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = runtime_ / "excel5.xls";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << pellix::testing::make_compound_file({{"Book", biff5_book(c.code_page, c.texts)}});
    // The date-formatted number keeps its serial whole; the plain one is
    // rounded to four places.
    EXPECT_EQ(run(path), fmt::format("# Sheet 1: {}\n# Rows: 3\n\n{}\t45292.1235\t45292.123456789\n{}\t7\t\n{}\t\tTRUE",
                                     c.utf8[0], c.utf8[1], c.utf8[2], c.utf8[3]));
  }
  // The 1252 bytes no character is given are replaced, not dropped.
  const fs::path path = runtime_ / "unmapped.xls";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << pellix::testing::make_compound_file({{"Book", biff5_book(std::nullopt, {"S",
                                                                                 "a\x81"
                                                                                 "b",
                                                                                 "c", "d"})}});
  EXPECT_THAT(run(path), HasSubstr("\n\na\xef\xbf\xbd"
                                   "b\t"));
  EXPECT_TRUE(no_leftovers());
}

TEST_F(Spreadsheets, EncryptedWorkbooksAreNamedSo) {
  const std::string encrypted_package = pellix::testing::make_compound_file(
      {{"EncryptionInfo", std::string("\x04\x00\x04\x00\x40\x00\x00\x00", 8) + std::string(200, 'i')},
       {"EncryptedPackage", std::string(6000, '\x5a')}});
  const std::string manifest =
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
      "manifest:version=\"1.3\">"
      "<manifest:file-entry manifest:full-path=\"/\" "
      "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
      "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\" manifest:size=\"900\">"
      "<manifest:encryption-data "
      "manifest:checksum-type=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0#sha256-1k\" "
      "manifest:checksum=\"AAAA\"><manifest:algorithm "
      "manifest:algorithm-name=\"http://www.w3.org/2001/04/xmlenc#aes256-cbc\" "
      "manifest:initialisation-vector=\"AAAA\"/></manifest:encryption-data></manifest:file-entry></manifest:manifest>";
  const std::string encrypted_ods = pellix::testing::make_zip(
      {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", false},
       {"content.xml", std::string("\x9c\x13\xfe\x01<\x88", 6) + std::string(900, '\xa7'), false},
       {"META-INF/manifest.xml", manifest}});
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"locked.xlsx", encrypted_package}, {"locked.xlsb", encrypted_package}, {"locked.ods", encrypted_ods}}) {
    SCOPED_TRACE(name);
    std::ofstream(runtime_ / name, std::ios::binary) << bytes;
    EXPECT_EQ(run(runtime_ / name), "ERROR Platform error: Failed to open workbook: the document is encrypted");
  }
  // As the spreadsheet program writes them: its compound file gives the
  // allocation table 3 sectors where the file needs 1.
  for (const char* name : {"pass_protected.xlsx", "pass_protected.xlsb", "pass_protected.ods"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(kFixtures / "encrypted" / name),
              "ERROR Platform error: Failed to open workbook: the document is encrypted");
  }
  // A compound file without the encrypted package is still no package.
  std::ofstream(runtime_ / "other.xlsx", std::ios::binary)
      << pellix::testing::make_compound_file({{"Workbook", std::string(100, '\0')}});
  EXPECT_THAT(run(runtime_ / "other.xlsx"), HasSubstr("not a zip archive"));
  EXPECT_TRUE(no_leftovers());
}

}  // namespace
