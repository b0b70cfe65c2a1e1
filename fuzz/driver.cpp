// The mutation driver every fuzz target links (g++ builds cannot use
// libFuzzer; the targets keep its entry point, LLVMFuzzerTestOneInput, so
// they link with -fsanitize=fuzzer where a compiler builds the tree with it).
//
//   fuzz_TARGET [--seconds N] [--seed S] [--crashes DIR] [--dict FILE] CORPUS...
//
// CORPUS entries are files or folders. Every input of the corpus is run once
// (what the test suite does); with --seconds the driver then mutates the
// corpus for that long. A crash, a sanitizer report or a hang (an input
// running 20 s) ends the run with the input written to
// DIR/crash-PID, for the target to replay by naming that file.
// --dict reads tokens in the libFuzzer and AFL dictionary form (name="..."
// with \xNN escapes), inserted into inputs as they are mutated.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input being run, kept where a signal handler or the sanitizers' death
// callback can write it out.
const std::string* g_current = nullptr;
std::string g_crash_path;

void dump_current() {
  if (!g_current || g_crash_path.empty()) return;
  const int fd = ::open(g_crash_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
  static constexpr char kNote[] = "fuzz: the failing input is in the crash file named below\n";
  (void)!::write(2, kNote, sizeof kNote - 1);
  (void)!::write(2, g_crash_path.data(), g_crash_path.size());
  (void)!::write(2, "\n", 1);
}

extern "C" void on_fatal(int signal) {
  dump_current();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void run(const std::string& input) {
  g_current = &input;
  ::alarm(20);  // a hang is a crash
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  ::alarm(0);
  g_current = nullptr;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One dictionary line: name="value" with \\, \" and \xNN escapes; anything
// else (comments, blank lines) gives nothing.
std::optional<std::string> dictionary_token(std::string_view line) {
  const auto open = line.find('"');
  const auto close = line.rfind('"');
  if (open == std::string_view::npos || close <= open || line.starts_with('#')) return std::nullopt;
  std::string out;
  for (std::size_t i = open + 1; i < close; ++i) {
    if (line[i] != '\\' || i + 1 >= close) {
      out += line[i];
      continue;
    }
    const char next = line[++i];
    if (next == 'x' && i + 2 < close) {
      out += static_cast<char>(std::strtol(std::string(line.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += next;
    }
  }
  return out;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<std::string> tokens) : rng_(seed), tokens_(std::move(tokens)) {}

  std::string mutate(const std::vector<std::string>& corpus) {
    std::string s = corpus[pick(corpus.size())];
    const int rounds = 1 + static_cast<int>(pick(8));
    static constexpr std::uint32_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, 0xffff, 0x7fffffff, 0xffffffff, 0x10000};
    for (int r = 0; r < rounds; ++r) {
      switch (pick(9)) {
        case 0:
          if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
          break;
        case 1:
          if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng_());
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
        case 6:
        case 7:  // a token of the format
          if (!tokens_.empty()) s.insert(pick(s.size() + 1), tokens_[pick(tokens_.size())]);
          break;
        case 8:
          if (!s.empty()) s.resize(pick(s.size()));
          break;
      }
    }
    return s;
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  std::mt19937_64 rng_;
  std::vector<std::string> tokens_;
};

}  // namespace

// Targets whose seeds hold further inputs (the parts of an archive) say so
// by defining this; the default takes each seed as it is.
__attribute__((weak)) void fuzz_expand_seed(const std::string& seed, std::vector<std::string>& corpus) {
  corpus.push_back(seed);
}

int main(int argc, char** argv) {
  int seconds = 0;
  std::uint64_t seed = 1;
  fs::path crashes = ".";
  std::vector<std::string> corpus, tokens;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--crashes" && i + 1 < argc) {
      crashes = argv[++i];
    } else if (arg == "--dict" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      for (std::string line; std::getline(in, line);)
        if (auto token = dictionary_token(line)) tokens.push_back(std::move(*token));
    } else if (fs::is_directory(arg)) {
      std::vector<fs::path> files;
      for (const auto& e : fs::recursive_directory_iterator(arg))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());  // the same order, so a seed replays the same run
      for (const auto& f : files) fuzz_expand_seed(slurp(f), corpus);
    } else if (fs::is_regular_file(arg)) {
      fuzz_expand_seed(slurp(arg), corpus);
    } else {
      std::fprintf(stderr, "fuzz: no file or folder %s\n", arg.c_str());
      return 2;
    }
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "fuzz: no corpus\n");
    return 2;
  }
  g_crash_path = (crashes / ("crash-" + std::to_string(::getpid()))).string();
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGALRM}) ::signal(sig, on_fatal);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  __sanitizer_set_death_callback(dump_current);
#endif

  for (const auto& input : corpus) run(input);
  std::fprintf(stderr, "fuzz: replayed %zu inputs\n", corpus.size());
  if (seconds <= 0) return 0;

  Mutator mutator(seed, std::move(tokens));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string input = mutator.mutate(corpus);
    run(input);
    ++runs;
  }
  std::fprintf(stderr, "fuzz: %llu mutated inputs ran clean in %d s (seed %llu)\n",
               static_cast<unsigned long long>(runs), seconds, static_cast<unsigned long long>(seed));
  return 0;
}
