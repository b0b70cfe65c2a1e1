// The capture router's per-capture work: redaction of a window's text, the
// blocklist check run at every classification and hand-over, and the average
// hash of a window picture.
#include <benchmark/benchmark.h>

#include <string>

#include "conduro/change_detector.hpp"
#include "conduro/config.hpp"
#include "conduro/privacy.hpp"

namespace {

// About 64 KiB of prose with a card number, a key and a password now and then.
std::string window_text() {
  std::string text;
  int line = 0;
  while (text.size() < 64 * 1024) {
    text += "Meeting notes line " + std::to_string(line) + ": the quarterly figures look fine, call 555-123-4567. ";
    if (line % 50 == 0) text += "card 4111 1111 1111 1111 api_key=abcdefghijklmnopqrstuvwx Password: hunter22 ";
    text += '\n';
    ++line;
  }
  return text;
}

void BM_RedactWindowText(benchmark::State& state) {
  conduro::PrivacyConfig config;
  config.redact_emails = config.redact_phone_numbers = state.range(0) != 0;
  const conduro::PrivacyFilter filter(config);
  const std::string text = window_text();
  for (auto _ : state) benchmark::DoNotOptimize(filter.redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactWindowText)->Arg(0)->Arg(1);

void BM_IsBlockedWithDefaultBlocklist(benchmark::State& state) {
  const conduro::PrivacyFilter filter(conduro::PrivacyConfig{});
  for (auto _ : state) benchmark::DoNotOptimize(filter.is_blocked("org.libreoffice.LibreOffice"));
}
BENCHMARK(BM_IsBlockedWithDefaultBlocklist);

void BM_AverageHashFullHd(benchmark::State& state) {
  conduro::Image image{1920, 1080, std::vector<std::uint8_t>(std::size_t{1920} * 1080 * 4, 0)};
  for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = static_cast<std::uint8_t>(i * 31);
  for (auto _ : state) benchmark::DoNotOptimize(conduro::compute_ahash(image));
}
BENCHMARK(BM_AverageHashFullHd);

}  // namespace

BENCHMARK_MAIN();
