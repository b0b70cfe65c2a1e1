// Adds batches to an index folder until it is killed: the child of the
// crash test. Texts carry the process id and a counter, so every text is new.
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "crash_vectors.hpp"
#include "tessel/disk_manager.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto manager = tessel::open_index_dir(argv[1], tessel_crash::kDim);
  if (!manager) {
    std::fprintf(stderr, "open failed: %s\n", manager.error().display().c_str());
    return 1;
  }
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (std::uint64_t counter = 0;; ++counter) {
    const std::size_t n = 1 + rng() % 16;
    std::vector<std::vector<float>> vectors;
    std::vector<std::string> texts;
    std::vector<std::string> metas;
    for (std::size_t i = 0; i < n; ++i) {
      texts.push_back("p" + std::to_string(::getpid()) + "-" + std::to_string(counter) + "-" + std::to_string(i));
      vectors.push_back(tessel_crash::vector_of(texts.back()));
      metas.push_back("{}");
    }
    if (auto added = tessel::add_batch(**manager, vectors, texts, metas); !added) {
      std::fprintf(stderr, "add failed: %s\n", added.error().display().c_str());
      return 1;
    }
  }
}
