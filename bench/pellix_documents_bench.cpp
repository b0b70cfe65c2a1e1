// Megabytes of document read per second by the word-processor,
// presentation and spreadsheet readers, through the whole path a user's
// document takes: the private copy, the archive or compound file, the XML or
// records. Bytes counted are the document file's size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "documents/readers.hpp"
#include "documents/zip_writer.hpp"
#include "support/log.hpp"

namespace fs = std::filesystem;
using namespace pellix::documents;

namespace {

const fs::path kFixtures = PELLIX_DOCUMENT_FIXTURES;

struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/pellix-doc-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::permissions(dir, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~Scratch() { fs::remove_all(dir); }
  fs::path dir;
};
Scratch& scratch() {
  static Scratch s;
  return s;
}

constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kA = "http://schemas.openxmlformats.org/drawingml/2006/main";

// A report of `paragraphs` paragraphs (three runs each) with a table every
// fifty paragraphs.
fs::path large_docx(int paragraphs) {
  const fs::path path = scratch().dir / fmt::format("report-{}.docx", paragraphs);
  if (fs::exists(path)) return path;
  std::string xml = fmt::format("<?xml version=\"1.0\"?><w:document xmlns:w=\"{}\"><w:body>", kW);
  for (int i = 0; i < paragraphs; ++i) {
    xml += fmt::format(
        "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>Item {} &amp; more:</w:t></w:r>"
        "<w:r><w:t xml:space=\"preserve\"> the quarterly figures for region {} rose again,</w:t></w:r>"
        "<w:r><w:t xml:space=\"preserve\"> as the board expected in its last review.</w:t></w:r></w:p>",
        i, i % 17);
    if (i % 50 == 49)
      xml +=
          "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>North</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>1,200</w:t></w:r></"
          "w:p></w:tc></w:tr>"
          "<w:tr><w:tc><w:p><w:r><w:t>South</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>900</w:t></w:r></w:p></w:tc></"
          "w:tr></w:tbl>";
  }
  xml += "</w:body></w:document>";
  std::ofstream(path, std::ios::binary) << pellix::testing::make_zip({{"word/document.xml", xml}});
  return path;
}

fs::path large_pptx(int slides) {
  const fs::path path = scratch().dir / fmt::format("deck-{}.pptx", slides);
  if (fs::exists(path)) return path;
  std::vector<pellix::testing::ZipPart> parts;
  for (int i = 1; i <= slides; ++i) {
    std::string xml =
        fmt::format("<?xml version=\"1.0\"?><p:sld xmlns:p=\"urn:p\" xmlns:a=\"{}\"><p:cSld><p:spTree>", kA);
    for (int s = 0; s < 4; ++s)
      xml += fmt::format(
          "<p:sp><p:txBody><a:bodyPr/><a:p><a:pPr lvl=\"0\"/><a:r><a:rPr lang=\"en-GB\"/><a:t>Slide {} point {}: "
          "revenue, margins &amp; outlook</a:t></a:r></a:p></p:txBody></p:sp>",
          i, s);
    xml += "</p:spTree></p:cSld></p:sld>";
    parts.push_back({fmt::format("ppt/slides/slide{}.xml", i), xml});
    parts.push_back(
        {fmt::format("ppt/notesSlides/notesSlide{}.xml", i),
         fmt::format(
             "<p:notes xmlns:p=\"urn:p\" xmlns:a=\"{}\"><a:p><a:r><a:t>Say more about {}</a:t></a:r></a:p></p:notes>",
             kA, i)});
  }
  std::ofstream(path, std::ios::binary) << pellix::testing::make_zip(parts);
  return path;
}

constexpr std::string_view kS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A sheet of `rows` rows: a shared string, two numbers, a date and an inline
// string each.
fs::path large_xlsx(int rows) {
  const fs::path path = scratch().dir / fmt::format("book-{}.xlsx", rows);
  if (fs::exists(path)) return path;
  std::string strings = fmt::format("<sst xmlns=\"{}\">", kS);
  for (int i = 0; i < 500; ++i) strings += fmt::format("<si><t>Region {} &amp; branch</t></si>", i);
  strings += "</sst>";
  std::string sheet = fmt::format("<worksheet xmlns=\"{}\"><sheetData>", kS);
  for (int r = 1; r <= rows; ++r)
    sheet += fmt::format(
        "<row r=\"{0}\"><c r=\"A{0}\" t=\"s\"><v>{1}</v></c><c r=\"B{0}\"><v>{2}.25</v></c>"
        "<c r=\"C{0}\"><v>0.{3}</v></c><c r=\"D{0}\" s=\"1\"><v>{4}</v></c>"
        "<c r=\"E{0}\" t=\"inlineStr\"><is><t>note {0}</t></is></c></row>",
        r, r % 500, r * 3, r % 997, 45000 + r % 365);
  sheet += "</sheetData></worksheet>";
  const std::string workbook = fmt::format(
      "<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets><sheet name=\"Data\" sheetId=\"1\" "
      "r:id=\"rId1\"/></sheets></workbook>",
      kS, kR);
  const std::string rels = fmt::format(
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"{0}/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"{0}/sharedStrings\" Target=\"sharedStrings.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"{0}/styles\" Target=\"styles.xml\"/></Relationships>",
      kR);
  const std::string styles = fmt::format(
      "<styleSheet xmlns=\"{}\"><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>",
      kS);
  std::ofstream(path, std::ios::binary) << pellix::testing::make_zip({{"xl/workbook.xml", workbook},
                                                                      {"xl/_rels/workbook.xml.rels", rels},
                                                                      {"xl/sharedStrings.xml", strings},
                                                                      {"xl/styles.xml", styles},
                                                                      {"xl/worksheets/sheet1.xml", sheet}});
  return path;
}

void put16(std::string& s, unsigned v) {
  pellix::testing::put16(s, v);
}
void put32(std::string& s, std::uint32_t v) {
  pellix::testing::put32(s, v);
}
void record(std::string& s, unsigned type, const std::string& data) {
  put16(s, type);
  put16(s, static_cast<unsigned>(data.size()));
  s += data;
}

// A BIFF8 workbook of one sheet of `rows` rows (a shared string, a number,
// a compact number and a boolean each) in a compound file of 512-byte sectors.
fs::path large_xls(int rows) {
  const fs::path path = scratch().dir / fmt::format("book-{}.xls", rows);
  if (fs::exists(path)) return path;
  std::string bof_globals, bof_sheet;
  put16(bof_globals, 0x0600), put16(bof_globals, 0x0005), bof_globals.append(12, '\0');
  put16(bof_sheet, 0x0600), put16(bof_sheet, 0x0010), bof_sheet.append(12, '\0');
  std::string sst;
  put32(sst, 200), put32(sst, 200);
  for (int i = 0; i < 200; ++i) {
    const std::string text = fmt::format("Region {}", i);
    put16(sst, static_cast<unsigned>(text.size()));
    sst += '\0';
    sst += text;
  }
  std::string globals;
  record(globals, 0x0809, bof_globals);
  const std::size_t sheet_record = globals.size();
  std::string sheet_entry;
  put32(sheet_entry, 0), sheet_entry += '\0', sheet_entry += '\0', sheet_entry += '\4', sheet_entry += '\0',
      sheet_entry += "Data";
  record(globals, 0x0085, sheet_entry);
  record(globals, 0x00fc, sst);
  record(globals, 0x000a, "");
  std::string stream = globals;
  const auto offset = static_cast<std::uint32_t>(stream.size());
  std::memcpy(stream.data() + sheet_record + 4, &offset, 4);
  record(stream, 0x0809, bof_sheet);
  for (int r = 0; r < rows; ++r) {
    std::string cell;
    put16(cell, static_cast<unsigned>(r)), put16(cell, 0), put16(cell, 0),
        put32(cell, static_cast<std::uint32_t>(r % 200));
    record(stream, 0x00fd, cell);
    cell.clear();
    const double value = r * 1.5 + 0.125;
    put16(cell, static_cast<unsigned>(r)), put16(cell, 1), put16(cell, 0);
    cell.append(reinterpret_cast<const char*>(&value), sizeof value);
    record(stream, 0x0203, cell);
    cell.clear();
    put16(cell, static_cast<unsigned>(r)), put16(cell, 2), put16(cell, 0),
        put32(cell, (static_cast<std::uint32_t>(r) << 2) | 2);
    record(stream, 0x027e, cell);
    cell.clear();
    put16(cell, static_cast<unsigned>(r)), put16(cell, 3), put16(cell, 0), cell += static_cast<char>(r & 1),
        cell += '\0';
    record(stream, 0x0205, cell);
  }
  record(stream, 0x000a, "");

  constexpr std::uint32_t kSector = 512, kEnd = 0xfffffffe;
  const std::uint32_t data_sectors = static_cast<std::uint32_t>((stream.size() + kSector - 1) / kSector);
  std::uint32_t fat_sectors = 1;
  while ((data_sectors + 1 + fat_sectors + 127) / 128 > fat_sectors) ++fat_sectors;
  std::string file(kSector, '\0');
  const unsigned char signature[8] = {0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1};
  std::memcpy(file.data(), signature, 8);
  auto at16 = [&](std::size_t o, unsigned v) {
    file[o] = static_cast<char>(v & 0xff), file[o + 1] = static_cast<char>(v >> 8);
  };
  auto at32 = [&](std::size_t o, std::uint32_t v) { at16(o, v & 0xffff), at16(o + 2, v >> 16); };
  at16(0x18, 0x3e), at16(0x1a, 3), at16(0x1c, 0xfffe), at16(0x1e, 9), at16(0x20, 6);
  at32(0x2c, fat_sectors), at32(0x30, data_sectors), at32(0x38, 4096), at32(0x3c, kEnd), at32(0x44, kEnd);
  for (std::uint32_t i = 0; i < 109; ++i) at32(0x4c + 4 * i, i < fat_sectors ? data_sectors + 1 + i : 0xffffffff);
  stream.resize(std::size_t{data_sectors} * kSector, '\0');
  file += stream;
  std::string directory(kSector, '\0');
  auto entry = [&](std::size_t base, std::u16string_view name, unsigned type, std::uint32_t start, std::uint32_t size) {
    for (std::size_t i = 0; i < name.size(); ++i) directory[base + 2 * i] = static_cast<char>(name[i]);
    directory[base + 0x40] = static_cast<char>((name.size() + 1) * 2);
    directory[base + 0x42] = static_cast<char>(type);
    for (std::size_t k : {0x44u, 0x48u, 0x4cu}) std::memset(directory.data() + base + k, 0xff, 4);
    std::memcpy(directory.data() + base + 0x74, &start, 4);
    std::memcpy(directory.data() + base + 0x78, &size, 4);
  };
  entry(0, u"Root Entry", 5, kEnd, 0);
  entry(128, u"Workbook", 2, 0, static_cast<std::uint32_t>(stream.size()));
  std::uint32_t child = 1;
  std::memcpy(directory.data() + 0x4c, &child, 4);
  file += directory;
  std::vector<std::uint32_t> fat(std::size_t{fat_sectors} * 128, 0xffffffff);
  for (std::uint32_t i = 0; i < data_sectors; ++i) fat[i] = i + 1 < data_sectors ? i + 1 : kEnd;
  fat[data_sectors] = kEnd;
  for (std::uint32_t i = 0; i < fat_sectors; ++i) fat[data_sectors + 1 + i] = 0xfffffffd;
  file.append(reinterpret_cast<const char*>(fat.data()), fat.size() * 4);
  std::ofstream(path, std::ios::binary) << file;
  return path;
}

void read_document(benchmark::State& state, Reader reader, const fs::path& path) {
  support::log::configure(support::log::Stream::err, support::log::Level::error);
  pellix::SystemClock clock;
  DocumentContext ctx{clock};
  for (auto _ : state) {
    auto result = reader(ctx, path);
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->content.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(path)));
  // The parts' own sizes: how much XML went through per second.
  const Deadline deadline(std::chrono::seconds(30));
  if (path.extension() == ".xls") return;
  if (auto archive = ZipArchive::open_file(path.string(), Limits{}, deadline)) {
    double unpacked = 0;
    for (std::size_t i = 0; i < archive->size(); ++i) unpacked += static_cast<double>(archive->entry(i).size);
    state.counters["unpacked_bytes_per_second"] =
        benchmark::Counter(unpacked * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
}

void BM_DocxOfficerExample(benchmark::State& state) {
  read_document(state, extract_word, kFixtures / "officer/example.docx");
}
void BM_DocxLarge(benchmark::State& state) {
  read_document(state, extract_word, large_docx(static_cast<int>(state.range(0))));
}
void BM_PptxOfficerExample(benchmark::State& state) {
  read_document(state, extract_powerpoint, kFixtures / "officer/example.pptx");
}
void BM_PptxLarge(benchmark::State& state) {
  read_document(state, extract_powerpoint, large_pptx(static_cast<int>(state.range(0))));
}

void BM_XlsxReadxlDatasets(benchmark::State& state) {
  read_document(state, extract_excel, kFixtures / "readxl/datasets.xlsx");
}
void BM_XlsxLarge(benchmark::State& state) {
  read_document(state, extract_excel, large_xlsx(static_cast<int>(state.range(0))));
}
void BM_XlsReadxlDatasets(benchmark::State& state) {
  read_document(state, extract_excel, kFixtures / "readxl/datasets.xls");
}
void BM_XlsLarge(benchmark::State& state) {
  read_document(state, extract_excel, large_xls(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_DocxOfficerExample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocxLarge)->Arg(2000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PptxOfficerExample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PptxLarge)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XlsxReadxlDatasets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XlsxLarge)->Arg(2000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XlsReadxlDatasets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XlsLarge)->Arg(2000)->Arg(60000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
