// Megabytes of document read per second by the word-processor and
// presentation readers, through the whole path a user's document takes:
// the private copy, the archive, the XML. Bytes counted are the document
// file's size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "documents/readers.hpp"
#include "documents/zip_writer.hpp"
#include "support/leveled_log.hpp"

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
    xml += fmt::format("<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>Item {} &amp; more:</w:t></w:r>"
                       "<w:r><w:t xml:space=\"preserve\"> the quarterly figures for region {} rose again,</w:t></w:r>"
                       "<w:r><w:t xml:space=\"preserve\"> as the board expected in its last review.</w:t></w:r></w:p>",
                       i, i % 17);
    if (i % 50 == 49)
      xml += "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>North</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>1,200</w:t></w:r></w:p></w:tc></w:tr>"
             "<w:tr><w:tc><w:p><w:r><w:t>South</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>900</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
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
    std::string xml = fmt::format("<?xml version=\"1.0\"?><p:sld xmlns:p=\"urn:p\" xmlns:a=\"{}\"><p:cSld><p:spTree>", kA);
    for (int s = 0; s < 4; ++s)
      xml += fmt::format("<p:sp><p:txBody><a:bodyPr/><a:p><a:pPr lvl=\"0\"/><a:r><a:rPr lang=\"en-GB\"/><a:t>Slide {} point {}: "
                         "revenue, margins &amp; outlook</a:t></a:r></a:p></p:txBody></p:sp>",
                         i, s);
    xml += "</p:spTree></p:cSld></p:sld>";
    parts.push_back({fmt::format("ppt/slides/slide{}.xml", i), xml});
    parts.push_back({fmt::format("ppt/notesSlides/notesSlide{}.xml", i),
                     fmt::format("<p:notes xmlns:p=\"urn:p\" xmlns:a=\"{}\"><a:p><a:r><a:t>Say more about {}</a:t></a:r></a:p></p:notes>", kA, i)});
  }
  std::ofstream(path, std::ios::binary) << pellix::testing::make_zip(parts);
  return path;
}

void read_document(benchmark::State& state, Reader reader, const fs::path& path) {
  support::leveled::configure(support::log::Stream::err, support::leveled::Level::error);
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(path)));
  // The parts' own sizes: how much XML went through per second.
  const Deadline deadline(std::chrono::seconds(30));
  if (auto archive = ZipArchive::open_file(path.string(), Limits{}, deadline)) {
    double unpacked = 0;
    for (std::size_t i = 0; i < archive->size(); ++i) unpacked += static_cast<double>(archive->entry(i).size);
    state.counters["unpacked_bytes_per_second"] =
        benchmark::Counter(unpacked * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
}

void BM_DocxOfficerExample(benchmark::State& state) { read_document(state, extract_word, kFixtures / "officer/example.docx"); }
void BM_DocxLarge(benchmark::State& state) { read_document(state, extract_word, large_docx(static_cast<int>(state.range(0)))); }
void BM_PptxOfficerExample(benchmark::State& state) { read_document(state, extract_powerpoint, kFixtures / "officer/example.pptx"); }
void BM_PptxLarge(benchmark::State& state) { read_document(state, extract_powerpoint, large_pptx(static_cast<int>(state.range(0)))); }

BENCHMARK(BM_DocxOfficerExample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocxLarge)->Arg(2000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PptxOfficerExample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PptxLarge)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
