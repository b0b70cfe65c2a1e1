// Open-document discovery through the real binary: a helper process named
// like an office program holds a document open, and `pellix --app` finds it
// through /proc and reads it. Hostile documents end with an error naming
// the limit they hit, and the reader's peak memory stays under a cap.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/types.hpp"
#include "platform/child_process.hpp"
#include "platform/proc.hpp"
#include "run_binary.hpp"
#include "support/json.hpp"
#include "support/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const fs::path kFixtures = PELLIX_DOCUMENT_FIXTURES;
constexpr long kPeakCapKiB = 256 * 1024;

// A process whose full name is `name` (argv[0]; the kernel's short name is
// cut to 15 bytes) holding `document` open, as an office program would.
std::unique_ptr<platform::Child> hold_open(const std::string& name, const fs::path& document) {
  platform::ChildOptions options;
  options.program = "/bin/bash";
  options.args = {"-c", "exec 3<\"$1\"; exec -a \"$2\" sleep 600", "holder", document.string(), name};
  options.stdout_mode = platform::StreamMode::null;
  options.stderr_mode = platform::StreamMode::null;
  auto child = platform::Child::start(options);
  if (!child) return nullptr;
  // Wait until the exec has happened and the document is among its files.
  const platform::ProcReader proc;
  for (int i = 0; i < 500; ++i) {
    const auto info = proc.process((*child)->pid());
    const auto files = proc.open_regular_files((*child)->pid());
    if (info && info->name == name && std::find(files.begin(), files.end(), document) != files.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::move(*child);
}

// The desktop knows the program by its process, so another program of the
// same name running here (a real LibreOffice started by another test) is
// not the one asked.
void describe_desktop(const fs::path& runtime, const std::string& app, pid_t pid) {
  std::ofstream(runtime / "desktop.json")
      << R"({"trusted": true, "time": 1767225600, "applications": [{"id": ")" << app << R"(", "pid": )" << pid
      << R"(, "element": {"attributes": {"AXRole": "AXApplication", "AXTitle": "soffice"}, "children": []}}]})";
}

pellix::testing::Outcome pellix_app(const std::string& bundle_id, const fs::path& runtime) {
  return pellix::testing::run_binary(PELLIX_BINARY, {"--app", bundle_id},
                                     {{"KESTRIN_AX_DESKTOP", (runtime / "desktop.json").string()},
                                      {"KESTRIN_LOG", "info"},
                                      {"XDG_RUNTIME_DIR", runtime.string()}});
}

class DocumentDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = temp_.path();
    fs::permissions(runtime_, fs::perms::owner_all);
    // A desktop with no application on it: the window's document address
    // is unavailable and discovery goes to the processes.
    std::ofstream(runtime_ / "desktop.json") << R"({"trusted": true, "time": 1767225600, "applications": []})";
  }
  support::testing::TempDir temp_{"pellix-discovery"};
  fs::path runtime_;
};

TEST_F(DocumentDiscovery, ProcessHoldingTheDocumentIsFoundByItsFullName) {
  const fs::path deck = kFixtures / "libreoffice/deck.pptx";
  {
    auto holder = hold_open("Microsoft PowerPoint", deck);
    ASSERT_TRUE(holder);
    const auto run = pellix_app("com.microsoft.Powerpoint", runtime_);
    EXPECT_EQ(run.status, 0) << run.err;
    // The described desktop's clock: its start plus the 5 s spent looking for
    // the application's window first.
    pellix::ExtractedContent expected{"powerpoint",
                                      pellix::testing::slurp(deck.string() + ".expected.txt"),
                                      "Microsoft PowerPoint",
                                      "pptx_xml",
                                      "deck.pptx",
                                      1767225605};
    EXPECT_EQ(run.out, pellix::to_json(pellix::to_capture_payload(expected)) + "\n");
    EXPECT_THAT(run.err,
                HasSubstr(fmt::format("[FILE-EXTRACT] Found PID {} for com.microsoft.Powerpoint", holder->pid())));
    EXPECT_THAT(run.err, HasSubstr("[FILE-EXTRACT] Found 1 open files: [\"" + deck.string() + "\"]"));
    EXPECT_THAT(run.err, HasSubstr("[PELLIX] ✅ Direct file extraction successful"));
  }
  {
    // Names match when one holds the other; a name that only shares a part
    // with the table's name, neither inside the other, is another program.
    auto holder = hold_open("PowerPoint Viewer", deck);
    ASSERT_TRUE(holder);
    const auto run = pellix_app("com.microsoft.Powerpoint", runtime_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("[FILE-EXTRACT] Could not find process for com.microsoft.Powerpoint"));
    EXPECT_THAT(run.err, HasSubstr("Direct file extraction failed: Application not found: Could not find process for "
                                   "com.microsoft.Powerpoint, falling back to Accessibility API"));
  }
  // The private copies are gone.
  EXPECT_TRUE(!fs::exists(runtime_ / "pellix") || fs::is_empty(runtime_ / "pellix"));
}

TEST_F(DocumentDiscovery, WorkbookHeldOpenByTheSpreadsheetProgramIsRead) {
  const fs::path workbook = kFixtures / "readxl/datasets.xls";
  auto holder = hold_open("Microsoft Excel", workbook);
  ASSERT_TRUE(holder);
  const auto run = pellix_app("com.microsoft.Excel", runtime_);
  EXPECT_EQ(run.status, 0) << run.err;
  pellix::ExtractedContent expected{"excel",           pellix::testing::slurp(workbook.string() + ".expected.txt"),
                                    "Microsoft Excel", "spreadsheet_cells",
                                    "datasets.xls",    1767225605};
  EXPECT_EQ(run.out, pellix::to_json(pellix::to_capture_payload(expected)) + "\n");
  EXPECT_THAT(run.err, HasSubstr("[EXCEL] Extracting from: \"" + workbook.string() + "\""));
  EXPECT_TRUE(!fs::exists(runtime_ / "pellix") || fs::is_empty(runtime_ / "pellix"));
}

TEST_F(DocumentDiscovery, AnIWorkDocumentIsReadFromWhicheverProgramHoldsIt) {
  // No program named like the iWork ones runs here: a program that imports
  // the format holds the document, and the document's own reader reads it.
  const fs::path pages = kFixtures / "handmade/sample.pages";
  auto holder = hold_open("draw-importer", pages);
  ASSERT_TRUE(holder);
  const auto run = pellix_app("com.apple.iWork.Pages", runtime_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr(fmt::format("[FILE-EXTRACT] Found PID {} for com.apple.iWork.Pages", holder->pid())));
  const auto payload = support::json::parse(run.out);
  ASSERT_TRUE(payload) << run.out;
  EXPECT_EQ(*payload->find("content")->if_string(), pellix::testing::slurp(pages.string() + ".expected.txt"));

  // The other rows name their program: the same holder of a word-processor
  // document is no word processor.
  auto other = hold_open("draw-importer", kFixtures / "libreoffice/report.docx");
  ASSERT_TRUE(other);
  const auto word = pellix_app("com.microsoft.Word", runtime_);
  EXPECT_EQ(word.status, 1);
  EXPECT_THAT(word.err, HasSubstr("[FILE-EXTRACT] Could not find process for com.microsoft.Word"));
}

// A document one of LibreOffice's programs holds is named after that
// program whatever its format (a Writer .docx is no Word memory), and an
// iWork document open there is read by the iWork reader from the row of the
// program that has it.
TEST_F(DocumentDiscovery, DocumentsHeldByLibreOfficeAreNamedAfterItAndIWorkOnesAreRead) {
  const fs::path pages = kFixtures / "handmade/sample.pages";
  const std::string iwork_text = pellix::testing::slurp(pages.string() + ".expected.txt");
  // The iWork formats share one container: the sample serves as each.
  fs::create_directories(runtime_ / "iwork");
  fs::copy_file(pages, runtime_ / "iwork/budget.numbers");
  fs::copy_file(pages, runtime_ / "iwork/talk.key");
  struct Case {
    const char* app;
    const char* address;
    fs::path document;
    std::string text;
  };
  const fs::path report = kFixtures / "libreoffice/report.docx";
  const std::vector<Case> cases{
      {"libreoffice-writer", "accessibility://LibreOffice_Writer/report.docx", report,
       pellix::testing::slurp(report.string() + ".expected.txt")},
      {"libreoffice-writer", "accessibility://LibreOffice_Writer/sample.pages", pages, iwork_text},
      {"libreoffice-calc", "accessibility://LibreOffice_Calc/budget.numbers", runtime_ / "iwork/budget.numbers",
       iwork_text},
      {"libreoffice-impress", "accessibility://LibreOffice_Impress/talk.key", runtime_ / "iwork/talk.key", iwork_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.filename().string() + " in " + c.app);
    auto holder = hold_open("soffice.bin", c.document);
    ASSERT_TRUE(holder);
    // No window of it tells the document: discovery reads the process's files.
    describe_desktop(runtime_, c.app, holder->pid());
    const auto run = pellix_app(c.app, runtime_);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto payload = support::json::parse(run.out);
    ASSERT_TRUE(payload) << run.out;
    EXPECT_EQ(*payload->find("url")->if_string(), c.address);
    EXPECT_EQ(*payload->find("source")->if_string(), "libreoffice");
    EXPECT_EQ(*payload->find("content")->if_string(), c.text);
  }
  EXPECT_TRUE(!fs::exists(runtime_ / "pellix") || fs::is_empty(runtime_ / "pellix"));
}

TEST_F(DocumentDiscovery, HostileDocumentsNameTheLimitWithinAMemoryCap) {
  struct Case {
    const char* process;
    const char* bundle_id;
    const char* fixture;
    const char* message;
  };
  const std::vector<Case> cases{
      {"Microsoft Word", "com.microsoft.Word", "overlap_bomb.docx", "overlap"},
      {"Microsoft Word", "com.microsoft.Word", "large_entry.docx",
       "is 136314880 bytes decompressed, above the limit of 134217728 bytes"},
      {"Microsoft Word", "com.microsoft.Word", "lying_size.docx", "decompresses to more than its declared 1000 bytes"},
      {"Microsoft Word", "com.microsoft.Word", "deep_nesting.docx", "XML nesting deeper than the limit of 256 levels"},
      {"Microsoft Word", "com.microsoft.Word", "encrypted.docx", "is encrypted"},
      {"Microsoft Word", "com.microsoft.Word", "truncated.docx", "not a zip archive"},
      {"Numbers", "com.apple.iWork.Numbers", "snappy_4gib.numbers",
       "Snappy chunk declares 4294967295 bytes, above the decompressed size limit of 134217728 bytes"},
      // The spreadsheet cases go through the Linux row (LibreOffice's one
      // process); the desktop names the holder, as a real soffice.bin may run.
      {"soffice.bin", "libreoffice-calc", "repeated_content.ods", "sheet holds more than the limit of 2000000 cells"},
      {"soffice.bin", "libreoffice-calc", "fat_cycle.xls", "loops back to sector"},
      {"soffice.bin", "libreoffice-calc", "huge_sector_count.xls",
       "compound file declares 4294967280 allocation table sectors"},
      {"soffice.bin", "libreoffice-calc", "truncated_stream.xls", "is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto holder = hold_open(c.process, kFixtures / "handmade" / c.fixture);
    ASSERT_TRUE(holder);
    if (std::string_view(c.process) == "soffice.bin") describe_desktop(runtime_, c.bundle_id, holder->pid());
    const auto run = pellix_app(c.bundle_id, runtime_);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("Direct file extraction failed: "));
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
  {
    // A million repeated empty rows after the content read as nothing.
    const fs::path sheet = kFixtures / "odfpy/repeats.ods";
    auto holder = hold_open("soffice.bin", sheet);
    ASSERT_TRUE(holder);
    describe_desktop(runtime_, "libreoffice-calc", holder->pid());
    const auto run = pellix_app("libreoffice-calc", runtime_);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("# Sheet 1: Repeats\\n# Rows: 7\\n"));
  }
  struct rusage usage {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, kPeakCapKiB);
  EXPECT_TRUE(!fs::exists(runtime_ / "pellix") || fs::is_empty(runtime_ / "pellix"));
}

// Password-protected documents as office programs write them: the package
// encrypted inside a compound file whose allocation table has more sectors
// than the file needs. Each says so, whichever reader meets it. (Word and
// PowerPoint use the same container as the workbook it is copied from.)
TEST_F(DocumentDiscovery, PasswordProtectedDocumentsSaySo) {
  const fs::path encrypted = kFixtures / "encrypted";
  fs::copy_file(encrypted / "pass_protected.xlsx", runtime_ / "locked.docx");
  fs::copy_file(encrypted / "pass_protected.xlsb", runtime_ / "locked.pptx");
  struct Case {
    const char* process;
    const char* bundle_id;
    fs::path document;
    const char* message;
  };
  const std::vector<Case> cases{
      {"Microsoft Excel", "com.microsoft.Excel", encrypted / "pass_protected.xlsx",
       "Failed to open workbook: the document is encrypted"},
      {"Microsoft Excel", "com.microsoft.Excel", encrypted / "pass_protected.xlsb",
       "Failed to open workbook: the document is encrypted"},
      {"Microsoft Excel", "com.microsoft.Excel", encrypted / "pass_protected.ods",
       "Failed to open workbook: the document is encrypted"},
      {"Microsoft Word", "com.microsoft.Word", runtime_ / "locked.docx",
       "Failed to parse docx: the document is encrypted"},
      {"Microsoft PowerPoint", "com.microsoft.Powerpoint", runtime_ / "locked.pptx",
       "Failed to read ZIP archive: the document is encrypted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.filename().string());
    auto holder = hold_open(c.process, c.document);
    ASSERT_TRUE(holder);
    const auto run = pellix_app(c.bundle_id, runtime_);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(std::string("Direct file extraction failed: Platform error: ") + c.message))
        << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("not a zip archive")));
  }
}

}  // namespace
