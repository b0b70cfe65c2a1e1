// A mutation fuzz driver for one document reader (chosen at build time by
// FUZZ_READER: 1 word-processor, 2 presentation, 3 iWork, 4 the workbook
// packages (.xlsx, .xlsb, .ods), 5 .xls compound files). Built with the
// address and undefined-behaviour sanitizers it runs for a given time,
// mutating the corpus; without --seconds it replays the corpus once (what
// the test suite does).
//
//   document_fuzz [--seconds N] [--seed S] [--crashes DIR] CORPUS...
//
// CORPUS entries are files or folders. Archives in the corpus also give their
// parts as inputs, and an input that is not an archive is wrapped as the
// reader's main part in a stored archive, so mutations reach the XML and
// chunk parsers directly as well as the archive reader.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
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

// The input being run, kept where a signal handler can write it out.
const std::string* g_current = nullptr;
std::string g_crash_path;

void dump_current() {
  if (!g_current || g_crash_path.empty()) return;
  const int fd = ::open(g_crash_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  const char* p = g_current->data();
  std::size_t left = g_current->size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

extern "C" void on_fatal(int signal) {
  dump_current();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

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
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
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
std::string g_scratch;

void read_workbook(const std::string& bytes, const Limits& limits, const Deadline& deadline) {
  {
    std::ofstream out(g_scratch, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
#if FUZZ_READER == 4
  for (const char* extension : {".xlsx", ".xlsb", ".ods"}) {
#else
  for (const char* extension : {".xls"}) {
#endif
    auto workbook = open_workbook(g_scratch, extension, limits, deadline);
    if (workbook) (void)workbook_content(**workbook, limits, deadline);
  }
}
#endif

// Runs the reader over one input; every outcome but a crash is fine.
void run_one(const std::string& input) {
  g_current = &input;
#if FUZZ_READER == 5
  const std::string& bytes = input;
#else
  const std::string bytes = input.starts_with("PK") ? input : wrap(input);
#endif
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return;
  }
  Limits limits;
  limits.max_entry_bytes = 16 << 20;  // keeps each run short; the limits' paths are what matter
  limits.max_total_bytes = 64 << 20;
  limits.time_limit = std::chrono::milliseconds(2000);
  limits.max_cells = 200'000;
  const Deadline deadline(limits.time_limit);
#if FUZZ_READER >= 4
  ::close(fd);
  read_workbook(bytes, limits, deadline);
  return;
#endif
  auto archive = ZipArchive::open(support::UniqueFd(fd), limits, deadline);
  if (!archive) return;
#if FUZZ_READER == 1
  (void)docx_blocks(*archive, limits, deadline);
#elif FUZZ_READER == 2
  (void)presentation_content(*archive, limits, deadline);
#elif FUZZ_READER == 3
  for (std::size_t i = 0; i < archive->size(); ++i) {
    if (!archive->entry(i).name.ends_with(".iwa")) continue;
    auto entry = archive->read(i);
    if (!entry) continue;
    auto data = decode_iwa_chunks(*entry, limits, deadline);
    if (data) (void)scan_iwa_strings(*data, deadline);
  }
#endif
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void add_input(std::vector<std::string>& corpus, std::string bytes) {
  if (bytes.starts_with("PK")) {
    // The parts of a seed archive are inputs of their own.
    const int fd = ::memfd_create("seed", MFD_CLOEXEC);
    if (fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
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
  corpus.push_back(std::move(bytes));
}

std::string mutate(const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  std::string s = corpus[pick(corpus.size())];
  const int rounds = 1 + static_cast<int>(pick(8));
  static constexpr std::uint32_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, 0xffff, 0x7fffffff, 0xffffffff, 0x10000};
  for (int r = 0; r < rounds; ++r) {
    switch (pick(8)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 2: {  // erase a range
        if (s.empty()) break;
        const auto at = pick(s.size());
        s.erase(at, pick(std::min<std::size_t>(s.size() - at, 256)) + 1);
        break;
      }
      case 3: {  // repeat a range
        if (s.empty() || s.size() > (4 << 20)) break;
        const auto at = pick(s.size());
        const auto len = pick(std::min<std::size_t>(s.size() - at, 512)) + 1;
        s.insert(pick(s.size() + 1), s.substr(at, len));
        break;
      }
      case 4: {  // an interesting little-endian value
        if (s.size() < 4) break;
        const auto at = pick(s.size() - 3);
        const auto v = kInteresting[pick(std::size(kInteresting))];
        std::memcpy(s.data() + at, &v, pick(2) ? 4 : 2);
        break;
      }
      case 5: {  // splice with another input
        const std::string& other = corpus[pick(corpus.size())];
        if (other.empty()) break;
        const auto at = pick(other.size());
        s = s.substr(0, pick(s.size() + 1)) + other.substr(at, pick(other.size() - at) + 1);
        break;
      }
      case 6: {  // structural characters of the formats
        static constexpr std::string_view kTokens[] = {"<", ">", "</", "/>", "&", "&amp;", "&#", ";", "\"", "xmlns:a=\"",
                                                       "<a:p>", "<a:t>", "</a:t>", "<w:p>", "<w:t>", "<w:tbl>", "<!DOCTYPE",
                                                       "<c r=\"A1\" t=\"s\"><v>", "<row r=\"", "number-rows-repeated=\"",
                                                       "number-columns-repeated=\"", "<table:table-cell "};
        const auto token = kTokens[pick(std::size(kTokens))];
        s.insert(pick(s.size() + 1), token);
        break;
      }
      case 7:
        if (!s.empty()) s.resize(pick(s.size()));
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 0;
  std::uint64_t seed = 1;
  fs::path crashes = ".";
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (arg == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--crashes" && i + 1 < argc) crashes = argv[++i];
    else if (fs::is_directory(arg)) {
      for (const auto& e : fs::recursive_directory_iterator(arg))
        if (e.is_regular_file()) add_input(corpus, slurp(e.path()));
    } else {
      add_input(corpus, slurp(arg));
    }
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "no corpus\n");
    return 2;
  }
  g_crash_path = (crashes / ("crash-" + std::to_string(::getpid()))).string();
#if FUZZ_READER >= 4
  g_scratch = (fs::temp_directory_path() / ("pellix-fuzz-" + std::to_string(::getpid()) + ".bin")).string();
#endif
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGALRM}) ::signal(sig, on_fatal);

  for (const auto& input : corpus) {
    ::alarm(20);  // a hang is a crash
    run_one(input);
  }
  std::fprintf(stderr, "replayed %zu inputs\n", corpus.size());
  const auto finish = [] {
#if FUZZ_READER >= 4
    ::unlink(g_scratch.c_str());
#endif
  };
  if (seconds <= 0) {
    finish();
    return 0;
  }

  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string input = mutate(corpus, rng);
    ::alarm(20);
    run_one(input);
    ++runs;
  }
  ::alarm(0);
  finish();
  std::fprintf(stderr, "%llu mutated inputs ran clean\n", static_cast<unsigned long long>(runs));
  return 0;
}
