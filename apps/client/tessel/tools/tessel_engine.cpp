// tessel-engine: the retrieval engine from the command line, for tests and
// measurements. It opens an index root as the retrieval service does
// (assembly, then the checkpoint), runs one command and saves the
// checkpoint after an ingestion, so the next run projects new text with the
// same projector.
//
//   tessel-engine [--index DIR] [--model FILE] [--tokenizer FILE] [--runtime LIB] COMMAND
//     ingest-text SOURCE        ingest standard input as one document named SOURCE
//     ingest-dir DIR EXT...     ingest the files under DIR with these extensions
//     query TEXT [TOP_K]        the hits of a query (JSON lines), TOP_K 5 by default
//     stats                     vectors, live chunks and MiB of both indices (JSON)
//     save                      write the checkpoint
//
// The paths default to TESSEL_INDEX_PATH ("./tessel_index"), TESSEL_MODEL_PATH,
// TESSEL_TOKENIZER_PATH and ORT_DYLIB_PATH.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/runtime_dir.hpp"
#include "support/files.hpp"
#include "support/json/writer.hpp"
#include "tessel/indexing.hpp"
#include "tessel/metadata.hpp"
#include "tessel/query.hpp"
#include "tessel/score_log.hpp"

namespace {

using namespace tessel;
namespace fs = std::filesystem;

struct Options {
  fs::path index = "./tessel_index";
  std::string model, tokenizer, runtime;
  std::vector<std::string> command;
};

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::move(fallback);
}

int usage() {
  std::fputs(
      "usage: tessel-engine [--index DIR] [--model FILE] [--tokenizer FILE] [--runtime LIB] "
      "(ingest-text SOURCE | ingest-dir DIR EXT... | query TEXT [TOP_K] | stats | save)\n",
      stderr);
  return 2;
}

int fail(const EngineError& e) {
  std::fprintf(stderr, "error: %s\n", e.display().c_str());
  return 1;
}

void write_index_stats(support::json::Writer& w, const char* name, const IndexLock& lock) {
  w.key(name);
  w.begin_object();
  auto guard = lock.read();
  if (guard && **guard) {
    const DiskManager& m = ***guard;
    if (auto size = index_disk_size(m)) {
      w.key("vectors");
      w.u64(size->vector_count);
      w.key("size_mb");
      w.f64(size->total_mb);
    }
    if (auto chunks = get_chunk_count(m)) {
      w.key("chunks");
      w.u64(*chunks);
    }
  }
  w.end_object();
}

}  // namespace

int main(int argc, char** argv) {
  // The score log's last resort: the user's own 0700 runtime folder, never a
  // shared name in /tmp where another user could plant a link or read it.
  tessel::set_score_log_fallback([]() -> std::optional<std::filesystem::path> {
    auto dir = platform::private_runtime_dir("tessel");
    if (!dir) return std::nullopt;
    return *dir;
  });
  Options o;
  o.index = env_or("TESSEL_INDEX_PATH", "./tessel_index");
  o.model = env_or("TESSEL_MODEL_PATH", "");
  o.tokenizer = env_or("TESSEL_TOKENIZER_PATH", "");
  o.runtime = env_or("ORT_DYLIB_PATH", "");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--index" && value(v)) o.index = v;
    else if (a == "--model" && value(v)) o.model = v;
    else if (a == "--tokenizer" && value(v)) o.tokenizer = v;
    else if (a == "--runtime" && value(v)) o.runtime = v;
    else if (a.starts_with("--")) return usage();
    else o.command.push_back(a);
  }
  if (o.command.empty()) return usage();
  const std::string& cmd = o.command[0];
  const bool needs_model = cmd == "ingest-text" || cmd == "ingest-dir" || cmd == "query";
  if ((cmd == "ingest-text" && o.command.size() != 2) || (cmd == "ingest-dir" && o.command.size() < 3) ||
      (cmd == "query" && o.command.size() != 2 && o.command.size() != 3) ||
      ((cmd == "stats" || cmd == "save") && o.command.size() != 1) ||
      (!needs_model && cmd != "stats" && cmd != "save")) {
    return usage();
  }

  std::shared_ptr<Embedder> embedder;
  if (needs_model) {
    if (o.model.empty() || o.tokenizer.empty() || o.runtime.empty()) {
      std::fputs("error: the model, tokenizer and runtime library paths are needed for ingestion and queries\n",
                 stderr);
      return 2;
    }
    auto e = load_embedder(o.runtime, o.model, o.tokenizer);
    if (!e) return fail(e.error());
    embedder = std::move(*e);
  }
  auto engine = assemble_engine(o.index, embedder);
  if (!engine) return fail(engine.error());
  // Started as the service starts: refused when stored vectors lost their projector.
  if (auto loaded = load_checkpoint_for_start(**engine); !loaded) return fail(loaded.error());
  if (cmd == "query") {
    std::size_t top_k = 5;
    if (o.command.size() == 3) {
      char* end = nullptr;
      top_k = std::strtoull(o.command[2].c_str(), &end, 10);
      if (end == o.command[2].c_str() || *end != '\0' || o.command[2][0] == '-') return usage();
    }
    const SharedEngine shared = std::make_shared<PoisonLock<std::unique_ptr<TesselClient>>>(std::move(*engine));
    auto outcome = query_with_options(shared, o.command[1], QueryOptions{top_k, 0.0f, 3.4028235e38f, false});
    if (!outcome) return fail(outcome.error());
    // The pipelines' diagnostics went to standard output first; the hits
    // follow, one JSON object per line.
    for (const QueryHit& hit : outcome->results) {
      std::string out;
      support::json::Writer w(out);
      w.begin_object();
      w.key("kind");
      w.string(hit.kind == IndexKind::Directive ? "directive" : "episodic");
      w.key("index");
      w.u64(hit.index);
      w.key("score");
      w.f64(static_cast<double>(hit.score));
      w.key("source");
      w.string(hit.source);
      w.key("text");
      w.string(hit.text);
      w.end_object();
      std::cout << out << '\n';
    }
    return 0;
  }
  const TesselClient& client = **engine;

  if (cmd == "stats") {
    std::string out;
    support::json::Writer w(out);
    w.begin_object();
    write_index_stats(w, "episodic", client.episodic_index);
    write_index_stats(w, "directives", client.directives_index);
    w.end_object();
    std::cout << out << '\n';
    return 0;
  }
  if (cmd == "ingest-text") {
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto n = ingest_with_metadata(client, o.command[1], text);
    if (!n) return fail(n.error());
    std::cout << fmt::format("{{\"chunks\":{}}}", *n) << '\n';
  } else if (cmd == "ingest-dir") {
    std::vector<std::string> exts;
    for (std::size_t i = 2; i < o.command.size(); ++i) {
      std::string e = o.command[i];
      for (char& c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      exts.push_back(e);
    }
    std::vector<std::string> files;
    if (auto r = walk_directory(o.command[1], exts, files); !r) return fail(r.error());
    std::size_t total = 0;
    for (const std::string& f : files) {
      auto text = support::read_file(f);
      if (!text) {
        std::fprintf(stderr, "warning: %s: %s\n", f.c_str(), text.error().message().c_str());
        continue;
      }
      auto n = ingest_with_metadata(client, f, *text);
      if (!n) {
        std::fprintf(stderr, "warning: %s: %s\n", f.c_str(), n.error().display().c_str());
        continue;
      }
      total += *n;
    }
    std::cout << fmt::format("{{\"files\":{},\"chunks\":{}}}", files.size(), total) << '\n';
  }
  if (auto s = save_checkpoint(client); !s) return fail(s.error());
  return 0;
}
