// The document readers on fixture files made by other programs (python-docx,
// LibreOffice, the officer package's documents) and on hand-built archives:
// each reader's output is compared exactly with what an independent XML
// reading of the package gives (the .expected.txt beside each fixture).
#include <snappy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "documents/file_extract.hpp"
#include "documents/readers.hpp"
#include "documents/temp_copy.hpp"
#include "documents/zip.hpp"
#include "documents/zip_writer.hpp"
#include "proc_fixture.hpp"
#include "support/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace pellix;
using namespace pellix::documents;
using ::testing::HasSubstr;

namespace {

const fs::path kFixtures = PELLIX_DOCUMENT_FIXTURES;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A private runtime folder per test, so the copies can be looked at.
class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = temp_.path();
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }

  // What the readers leave behind in the private folder.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    if (!fs::exists(runtime_ / "pellix")) return found;
    for (const auto& e : fs::recursive_directory_iterator(runtime_ / "pellix")) found.push_back(e.path());
    return found;
  }

  std::string run(Reader reader, const fs::path& path) {
    auto result = reader(ctx_, path);
    if (!result) return "ERROR " + result.error().display();
    return result->content;
  }

  support::testing::TempDir temp_{"pellix-doc-test"};
  fs::path runtime_;
  SimulatedClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))};
  DocumentContext ctx_{clock_};
};

TEST_F(Documents, FixturesMadeByOtherProgramsReadExactly) {
  for (const char* folder : {"officer", "python-docx", "libreoffice", "handmade"}) {
    for (const auto& entry : fs::directory_iterator(kFixtures / folder)) {
      const fs::path path = entry.path();
      const bool word = path.extension() == ".docx", slides = path.extension() == ".pptx";
      if (!fs::exists(path.string() + ".expected.txt") || !(word || slides)) continue;
      SCOPED_TRACE(path.string());
      EXPECT_EQ(run(word ? extract_word : extract_powerpoint, path), slurp(path.string() + ".expected.txt"));
      EXPECT_THAT(leftovers(), ::testing::IsEmpty());
    }
  }
}

TEST_F(Documents, RecordFieldsOfEachReader) {
  struct Case {
    Reader reader;
    fs::path path;
    std::string source, app, method;
  };
  const std::vector<Case> cases{
      {extract_word, kFixtures / "python-docx/edge_cases.docx", "word", "Microsoft Word", "docx_xml"},
      {extract_powerpoint, kFixtures / "libreoffice/deck.pptx", "powerpoint", "Microsoft PowerPoint", "pptx_xml"},
      {extract_pages, kFixtures / "handmade/sample.pages", "pages", "Pages", "iwa_parse"},
      {extract_numbers, kFixtures / "handmade/sample.pages", "numbers", "Numbers", "iwa_parse"},
      {extract_keynote, kFixtures / "handmade/sample.pages", "keynote", "Keynote", "iwa_parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " as " + c.app);
    auto result = c.reader(ctx_, c.path);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->source, c.source);
    EXPECT_EQ(result->app_name, c.app);
    EXPECT_EQ(result->extraction_method, c.method);
    EXPECT_EQ(result->title, c.path.filename().string());
    EXPECT_EQ(result->timestamp, 1767225600);
  }
  EXPECT_EQ(document_title("/tmp/\xff\xfe.docx"), "Unknown");
  EXPECT_EQ(document_title("/"), "Unknown");
}

TEST_F(Documents, EveryCompressionMethodAndZip64WithDataDescriptors) {
  for (const char* name : {"stored", "deflate", "bzip2", "zstd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(extract_word, kFixtures / "handmade" / (std::string("method_") + name + ".docx")),
              std::string("Packed with ") + name);
  }
  EXPECT_EQ(run(extract_word, kFixtures / "handmade/zip64_descriptor.docx"), "Packed with zip64");
}

TEST_F(Documents, HostileArchivesEndWithAnErrorNamingTheCause) {
  const std::vector<std::pair<const char*, const char*>> cases{
      {"encrypted.docx", "Failed to parse docx: Zip(\"entry \\\"word/document.xml\\\" is encrypted\")"},
      {"method_lzma.docx", "uses compression method 14, which is not supported"},
      {"bad_crc.docx", "fails its CRC-32 check"},
      {"truncated.docx", "Failed to parse docx: Zip(\"not a zip archive (no end of central directory)\")"},
      {"overlap_bomb.docx",
       "Failed to parse docx: Zip(\"entries \\\"word/document.xml\\\" and \\\"copy1\\\" overlap\")"},
      {"deep_nesting.docx", "Failed to parse docx: Xml(\"XML nesting deeper than the limit of 256 levels\")"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THAT(run(extract_word, kFixtures / "handmade" / name), HasSubstr(message));
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
  EXPECT_EQ(run(extract_numbers, kFixtures / "handmade/snappy_4gib.numbers"),
            "ERROR Platform error: Snappy chunk declares 4294967295 bytes, above the decompressed size limit of "
            "134217728 bytes");
}

TEST_F(Documents, WordTextIsHeldToTheContentLimit) {
  const auto docx = [&](const std::string& body) {
    const fs::path path = runtime_ / "long.docx";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << pellix::testing::make_zip(
        {{"word/document.xml",
          "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" + body +
              "</w:body></w:document>"}});
    return path;
  };
  const auto p = [](const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; };
  const auto row = [&](int cells, const std::string& text) {
    std::string xml = "<w:tbl><w:tr>";
    for (int i = 0; i < cells; ++i) xml += "<w:tc>" + p(text) + "</w:tc>";
    return xml + "</w:tr></w:tbl>";
  };
  const std::string over =
      "ERROR Platform error: Failed to parse docx: Limit(\"text is larger than the limit of 20 bytes\")";
  // The limit counts the text as handed back, line feeds and tabs included.
  const std::vector<std::pair<std::string, std::string>> cases{
      {p("0123456789") + p("abcdefghi"), "0123456789\nabcdefghi"},
      {p("0123456789") + p("abcdefghij"), over},
      {p(std::string(21, 'x')), over},
      {row(2, "aaaaaaaaa"), "aaaaaaaaa\taaaaaaaaa"},
      {row(3, "aaaaaa"), over},
      {row(30, ""), over},
  };
  ctx_.limits.max_content_bytes = 20;
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(run(extract_word, docx(body)), expected);
  }
  // The default limit holds too.
  ctx_.limits = Limits{};
  const std::string huge = run(extract_word, docx(p(std::string(ctx_.limits.max_content_bytes / 2, 'a')) +
                                                  p(std::string(ctx_.limits.max_content_bytes / 2, 'b'))));
  EXPECT_EQ(huge.substr(0, 200),
            "ERROR Platform error: Failed to parse docx: Limit(\"text is larger than the limit of 16777216 bytes\")");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(Documents, ArchiveLimitsNameTheLimit) {
  const Deadline deadline(std::chrono::seconds(30));
  Limits small;
  small.max_entries = 1;
  auto few = ZipArchive::open_file(kFixtures / "handmade/method_deflate.docx", small, deadline);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message, "archive lists 2 entries, above the limit of 1 entries");

  Limits tiny;
  tiny.max_entry_bytes = 16;
  auto archive = ZipArchive::open_file(kFixtures / "handmade/method_deflate.docx", tiny, deadline);
  ASSERT_TRUE(archive);
  auto read = archive->read("word/document.xml");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ZipError::Kind::Limit);
  EXPECT_THAT(read.error().message, HasSubstr("above the limit of 16 bytes"));

  Limits total;
  total.max_total_bytes = 300;
  auto budget = ZipArchive::open_file(kFixtures / "handmade/method_zstd.docx", total, deadline);
  ASSERT_TRUE(budget);
  ASSERT_TRUE(budget->read("_rels/.rels"));
  auto over = budget->read("word/document.xml");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "archive decompresses to more than the limit of 300 bytes");

  const Deadline expired(std::chrono::milliseconds(0));
  auto late = ZipArchive::open_file(kFixtures / "handmade/method_deflate.docx", Limits{}, expired);
  ASSERT_TRUE(late);
  auto timed_out = late->read(0);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "time limit of 0 s exceeded");
}

TEST(SlideNumbers, AsTheEntryNameGivesThem) {
  const std::vector<std::pair<std::string_view, std::uint32_t>> cases{
      {"ppt/slides/slide1.xml", 1},
      {"ppt/slides/slide10.xml", 10},
      {"ppt/slides/slide+7.xml", 7},
      {"ppt/slides/slide-7.xml", 0},
      {"ppt/slides/slide 7.xml", 0},
      {"ppt/slides/slide.xml", 0},
      {"ppt/slides/slide4294967295.xml", 4294967295u},
      {"ppt/slides/slide4294967296.xml", 0},
      {"ppt/notesSlides/notesSlide3.xml", 3},
      {"ppt/slides/slideppt/slides/slide5.xml.xml", 5},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(extract_slide_number(name), number) << name;
}

TEST(SlideText, ParagraphsOfDrawingText) {
  const Limits limits;
  const Deadline deadline(std::chrono::seconds(30));
  const std::string head =
      "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"<a:p><a:r><a:t>Hello</a:t></a:r><a:br/><a:r><a:t>World</a:t></a:r></a:p>", "HelloWorld"},
      // Entity and character references are decoded.
      {"<a:p><a:r><a:t>R&amp;D &lt;x&gt; &#233;</a:t></a:r></a:p>", "R&D <x> é"},
      // The paragraph-properties element does not start a new paragraph.
      {"<a:p><a:r><a:t>kept</a:t></a:r><a:pPr></a:pPr></a:p>", "kept"},
      // Outside a paragraph, or in a paragraph outside a text element.
      {"<a:t>loose</a:t><a:p><a:fld>stray<a:t>7</a:t></a:fld></a:p>", "7"},
      {"<a:p><a:r><a:t>  one  </a:t></a:r></a:p><a:p/><a:p><a:r><a:t>two</a:t></a:r></a:p>", "one\ntwo"},
      // A paragraph never closed is dropped; what came before stays.
      {"<a:p><a:r><a:t>done</a:t></a:r></a:p><a:p><a:r><a:t>cut", "done"},
  };
  for (const auto& [body, text] : cases) {
    auto got = extract_text_from_pptx_slide(head + body + "</p:sld>", limits, deadline);
    if (body.ends_with("cut")) got = extract_text_from_pptx_slide(head + body, limits, deadline);
    ASSERT_TRUE(got) << body;
    EXPECT_EQ(*got, text) << body;
  }
  // Any prefix bound to the drawing namespace; "a" bound elsewhere is not it.
  auto other = extract_text_from_pptx_slide(
      "<s xmlns:x=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:a=\"urn:else\">"
      "<x:p><x:r><x:t>bound</x:t></x:r></x:p><a:p><a:r><a:t>unbound</a:t></a:r></a:p></s>",
      limits, deadline);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "bound");
  // Entity declarations are refused: no expansion, no external fetch.
  auto laughs = extract_text_from_pptx_slide(
      "<!DOCTYPE s [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]><s>&b;</s>", limits, deadline);
  ASSERT_TRUE(laughs);
  EXPECT_EQ(*laughs, "");
}

std::string chunk(unsigned char type, std::string_view payload) {
  std::string out(1, static_cast<char>(type));
  const auto n = payload.size();
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>((n >> 16) & 0xff);
  return out.append(payload);
}

TEST(IwaChunks, DecodedInOrderSkippingWhatCannotBeRead) {
  const Limits limits;
  const Deadline deadline(std::chrono::seconds(30));
  std::string compressed;
  const std::string repeated(5000, 'z');
  snappy::Compress(repeated.data(), repeated.size(), &compressed);
  const std::string stream = chunk(0, compressed) + chunk(1, "stored") + chunk(2, "skipped") +
                             chunk(0,
                                   "\x05"
                                   "broken") +
                             chunk(1, "tail");
  auto data = decode_iwa_chunks(stream, limits, deadline);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, repeated + "stored" + "tail");

  // A chunk running past the end ends the stream, keeping what came before.
  auto cut = decode_iwa_chunks(chunk(1, "kept") + chunk(1, "lost").substr(0, 6), limits, deadline);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "kept");

  Limits small;
  small.max_entry_bytes = 4096;
  auto over = decode_iwa_chunks(chunk(0, compressed), small, deadline);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Snappy chunk declares 5000 bytes, above the decompressed size limit of 4096 bytes");
}

TEST(IwaStrings, PlausibilityFilters) {
  const Deadline deadline(std::chrono::seconds(30));
  auto scan = [&](std::string_view text) {
    std::string data(1, static_cast<char>(text.size()));
    data += text;
    return scan_iwa_strings(data, deadline).value();
  };
  EXPECT_EQ(scan("Hello World"), "Hello World");
  EXPECT_EQ(scan("  padded  "), "padded");
  EXPECT_EQ(scan("Ünïcödé wörds"), "Ünïcödé wörds");
  const std::vector<std::string_view> dropped{
      " a ",                    // one letter after trimming
      "12.5, 3",                // fewer than two letters
      "ab\x01\x02\x03\x04",     // under 80 percent readable
      "a class of students",    // an excluded word, even in prose
      "See HTTPS://x.org",      // in any case
      "com.apple.iWork.Pages",  // a reverse-domain identifier
      "\xc3\x28 broken",        // not UTF-8
  };
  for (const auto text : dropped) EXPECT_EQ(scan(text), "") << text;

  // The scan tries every position: a spent deadline ends it with the limit.
  const Deadline spent(std::chrono::milliseconds(0));
  auto late = scan_iwa_strings("\x0bHello World", spent);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "Platform error: time limit of 0 s exceeded");
}

TEST_F(Documents, IworkLinesAreDistinctAndAnEmptyPackageFails) {
  EXPECT_EQ(run(extract_pages, kFixtures / "handmade/sample.pages"),
            slurp(kFixtures / "handmade/sample.pages.expected.txt"));
  EXPECT_EQ(run(extract_keynote, kFixtures / "handmade/no_iwa.key"),
            "ERROR No content found: Keynote document appears to be empty");
  EXPECT_THAT(run(extract_pages, kFixtures / "handmade/truncated.docx"), HasSubstr("Failed to read ZIP archive: "));
}

TEST_F(Documents, CopyIsPrivateRegularAndRemoved) {
  const Deadline deadline(std::chrono::seconds(30));
  {
    auto copy = copy_to_temp(kFixtures / "libreoffice/deck.pptx", Limits{}, deadline);
    ASSERT_TRUE(copy) << copy.error().display();
    EXPECT_EQ(copy->path().filename(), "pellix_extract_deck.pptx");
    struct stat file {
    }, folder{}, runtime{};
    ASSERT_EQ(::stat(copy->path().c_str(), &file), 0);
    ASSERT_EQ(::stat(copy->path().parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::stat((runtime_ / "pellix").c_str(), &runtime), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(runtime.st_mode & 07777, 0700u);
    EXPECT_EQ(slurp(copy->path()), slurp(kFixtures / "libreoffice/deck.pptx"));
    // Two copies of one document never share a file.
    auto second = copy_to_temp(kFixtures / "libreoffice/deck.pptx", Limits{}, deadline);
    ASSERT_TRUE(second);
    EXPECT_NE(second->path(), copy->path());
  }
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());

  // A FIFO named like a document is refused at once, not waited on; so is a
  // link, a folder and a file above the size limit.
  const fs::path fifo = runtime_ / "x.docx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = runtime_ / "link.docx";
  fs::create_symlink(kFixtures / "python-docx/edge_cases.docx", link);
  Limits small;
  small.max_document_bytes = 100;
  const std::vector<std::tuple<fs::path, Limits, std::string>> refused{
      {fifo, Limits{}, "Platform error: Failed to copy file to temp: not a regular file"},
      {runtime_, Limits{}, "Platform error: Failed to copy file to temp: not a regular file"},
      {link, Limits{}, "Platform error: Failed to copy file to temp: Too many levels of symbolic links"},
      {kFixtures / "libreoffice/deck.pptx", small,
       "Platform error: Failed to copy file to temp: file is larger than the limit of 100 bytes"},
      {runtime_ / "missing.docx", Limits{}, "Platform error: Failed to copy file to temp: No such file or directory"},
  };
  for (const auto& [path, limits, message] : refused) {
    auto copy = copy_to_temp(path, limits, deadline);
    ASSERT_FALSE(copy) << path;
    EXPECT_EQ(copy.error().display(), message);
  }
  EXPECT_EQ(run(extract_word, fifo), "ERROR Platform error: Failed to copy file to temp: not a regular file");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST(FileUrls, SchemeStrippedAndEscapesDecoded) {
  const std::vector<std::pair<std::string_view, std::string>> cases{
      {"file:///Users/a/My%20Report.docx", "/Users/a/My Report.docx"},
      {"file://localhost/tmp/x.docx", "/tmp/x.docx"},
      {"file:///tmp/caf%C3%A9.docx", "/tmp/caf\xc3\xa9.docx"},
      {"file:///tmp/100%", "/tmp/100%"},
      {"file:///tmp/a%2", "/tmp/a%2"},
      {"file:///tmp/a%zz", "/tmp/a%zz"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(file_url_to_path(url).value(), path) << url;
  EXPECT_EQ(file_url_to_path("https://x/y.docx").error().display(), "Platform error: Not a file URL: https://x/y.docx");
  EXPECT_EQ(file_url_to_path("FILE:///x.docx").error().display(), "Platform error: Not a file URL: FILE:///x.docx");
  // A NUL cannot be part of a path: refused rather than cut short.
  EXPECT_EQ(file_url_to_path("file:///tmp/a%00.docx").error().display(),
            "Platform error: Path holds a NUL byte: file:///tmp/a%00.docx");
}

TEST(DirectExtraction, TableIsMatchedExactly) {
  for (const auto id : {"com.microsoft.Word", "com.microsoft.Excel", "com.microsoft.Powerpoint",
                        "com.apple.iWork.Pages", "com.apple.iWork.Numbers", "com.apple.iWork.Keynote",
                        "libreoffice-writer", "libreoffice-calc", "libreoffice-impress"})
    EXPECT_TRUE(supports_direct_extraction(id)) << id;
  for (const auto id :
       {"com.microsoft.word", "com.microsoft.excel", "com.microsoft.PowerPoint", "com.apple.iWork", "", "Pages"})
    EXPECT_FALSE(supports_direct_extraction(id)) << id;
  EXPECT_EQ(direct_extraction_row("libreoffice-impress")->process_name, "soffice.bin");
  const auto excel = direct_extraction_row("com.microsoft.Excel");
  EXPECT_EQ(excel->process_name, "Microsoft Excel");
  EXPECT_EQ(std::vector<std::string_view>(excel->extensions.begin(), excel->extensions.end()),
            (std::vector<std::string_view>{".xlsx", ".xls", ".xlsb", ".xlsm", ".ods"}));
  // LibreOffice's programs take the iWork format of their kind of document
  // besides the office ones.
  const auto calc = direct_extraction_row("libreoffice-calc");
  EXPECT_EQ(std::vector<std::string_view>(calc->extensions.begin(), calc->extensions.end()),
            (std::vector<std::string_view>{".xlsx", ".xls", ".xlsb", ".xlsm", ".ods", ".numbers"}));
  const auto writer = direct_extraction_row("libreoffice-writer");
  EXPECT_EQ(std::vector<std::string_view>(writer->extensions.begin(), writer->extensions.end()),
            (std::vector<std::string_view>{".docx", ".pages"}));
  const auto impress = direct_extraction_row("libreoffice-impress");
  EXPECT_EQ(std::vector<std::string_view>(impress->extensions.begin(), impress->extensions.end()),
            (std::vector<std::string_view>{".pptx", ".key"}));
  EXPECT_EQ(lower_extension("/a/Report.DOCX"), ".docx");
  EXPECT_EQ(lower_extension("/a/Report"), std::nullopt);
  EXPECT_EQ(lower_extension("/a/Report.\xff"), std::nullopt);
}

}  // namespace

namespace pellix::documents {
namespace {

// Without the desktop's answer the row's process is found by name, either
// way round: the launcher's "soffice" is inside "soffice.bin", and a name
// holding "soffice.bin" holds it; another user's process and a process
// without a name never match.
TEST(DirectExtraction, ProcessNamesMatchEitherWayRound) {
  struct Case {
    const char* name;
    std::vector<platform_test::FakeProcess> processes;
    std::optional<pid_t> expected;
  };
  const int me = static_cast<int>(::getuid());
  const std::vector<Case> cases = {
      {"the exact name",
       {{.pid = 10, .comm = "python3", .uid = me, .argv = {"/usr/bin/python3"}},
        {.pid = 20, .comm = "soffice.bin", .uid = me, .argv = {"/usr/lib/libreoffice/program/soffice.bin"}}},
       20},
      {"a name inside the row's", {{.pid = 30, .comm = "soffice", .uid = me, .argv = {"/usr/bin/soffice"}}}, 30},
      {"a name holding the row's", {{.pid = 40, .comm = "soffice.bin-x", .uid = me, .argv = {"soffice.bin-x"}}}, 40},
      {"another user's process",
       {{.pid = 50, .comm = "soffice.bin", .uid = me + 1, .argv = {"soffice.bin"}}},
       std::nullopt},
      {"no name at all", {{.pid = 60, .comm = "", .uid = me, .argv = {}}}, std::nullopt},
      {"an unrelated name", {{.pid = 70, .comm = "gedit", .uid = me, .argv = {"/usr/bin/gedit"}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    platform_test::TempDir dir;
    for (const auto& p : c.processes) platform_test::add_process(dir / "proc", p);
    const DiscoveryServices services{nullptr, nullptr, platform::ProcReader(dir / "proc")};
    EXPECT_EQ(get_pid_for_bundle_id("libreoffice-writer", services), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace pellix::documents
