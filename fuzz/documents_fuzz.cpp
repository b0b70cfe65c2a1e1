// A document reader over one input, the reader chosen at build time by
// FUZZ_READER: 1 word-processor, 2 presentation, 3 iWork, 4 the workbook
// packages (.xlsx, .xlsb, .ods), 5 .xls compound files. The parts of an
// archive in the corpus are inputs of their own, and an input that is not an
// archive is wrapped as the reader's main part in a stored archive, so
// mutations reach the XML and record parsers directly as well as the
// archive reader.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "documents/readers.hpp"
#include "documents/spreadsheet.hpp"
#include "documents/zip.hpp"
#include "documents/zip_writer.hpp"

namespace fs = std::filesystem;
using namespace pellix::documents;

namespace {

#if FUZZ_READER == 1
constexpr const char* kMainPart = "word/document.xml";
#elif FUZZ_READER == 2
constexpr const char* kMainPart = "ppt/slides/slide1.xml";
#elif FUZZ_READER == 3
constexpr const char* kMainPart = "Index/Document.iwa";
#else
constexpr const char* kMainPart = "xl/worksheets/sheet1.xml";
#endif

#if FUZZ_READER != 5
// A one-entry stored archive holding `part` (for workbooks, with the
// workbook part that names it as its one sheet).
std::string wrap(const std::string& part) {
#if FUZZ_READER == 4
  return pellix::testing::make_zip(
      {{"xl/workbook.xml",
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
        "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>",
        false},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet1.xml\"/></Relationships>",
        false},
       {kMainPart, part, false}});
#else
  return pellix::testing::make_zip({{kMainPart, part, false}});
#endif
}
#endif

#if FUZZ_READER >= 4
// The workbook readers open files by name: each input goes through one.
void read_workbook(const std::string& bytes, const Limits& limits, const Deadline& deadline) {
  static const std::string scratch =
      (fs::temp_directory_path() / ("kestrin-fuzz-" + std::to_string(::getpid()) + ".bin")).string();
  static const struct Remove {
    ~Remove() { ::unlink(scratch.c_str()); }
  } cleanup;
  {
    std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
#if FUZZ_READER == 4
  for (const char* extension : {".xlsx", ".xlsb", ".ods"}) {
#else
  for (const char* extension : {".xls"}) {
#endif
    auto workbook = open_workbook(scratch, extension, limits, deadline);
    if (workbook) (void)workbook_content(**workbook, limits, deadline);
  }
}
#endif

}  // namespace

void fuzz_expand_seed(const std::string& seed, std::vector<std::string>& corpus) {
  if (seed.starts_with("PK")) {
    // The parts of a seed archive are inputs of their own.
    const int fd = ::memfd_create("seed", MFD_CLOEXEC);
    if (fd >= 0 && ::write(fd, seed.data(), seed.size()) == static_cast<ssize_t>(seed.size())) {
      const Deadline deadline(std::chrono::seconds(10));
      if (auto archive = ZipArchive::open(support::UniqueFd(fd), Limits{}, deadline)) {
        for (std::size_t i = 0; i < archive->size(); ++i) {
          const auto& name = archive->entry(i).name;
          if (!name.ends_with(".xml") && !name.ends_with(".iwa")) continue;
          if (auto part = archive->read(i); part && part->size() < (1 << 20)) corpus.push_back(std::move(*part));
        }
      }
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  corpus.push_back(seed);
}

// Every outcome but a crash, a sanitizer report or a hang is fine.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
#if FUZZ_READER == 5
  const std::string& bytes = input;
#else
  const std::string bytes = input.starts_with("PK") ? input : wrap(input);
#endif
  Limits limits;
  limits.max_entry_bytes = 16 << 20;  // keeps each run short; the limits' paths are what matter
  limits.max_total_bytes = 64 << 20;
  limits.time_limit = std::chrono::milliseconds(2000);
  limits.max_cells = 200'000;
  const Deadline deadline(limits.time_limit);
#if FUZZ_READER >= 4
  read_workbook(bytes, limits, deadline);
#else
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return 0;
  }
  auto archive = ZipArchive::open(support::UniqueFd(fd), limits, deadline);
  if (!archive) return 0;
#if FUZZ_READER == 1
  (void)docx_blocks(*archive, limits, deadline);
#elif FUZZ_READER == 2
  (void)presentation_content(*archive, limits, deadline);
#elif FUZZ_READER == 3
  for (std::size_t i = 0; i < archive->size(); ++i) {
    if (!archive->entry(i).name.ends_with(".iwa")) continue;
    auto entry = archive->read(i);
    if (!entry) continue;
    auto objects = decode_iwa_chunks(*entry, limits, deadline);
    if (objects) (void)scan_iwa_strings(*objects, deadline);
  }
#endif
#endif
  return 0;
}
