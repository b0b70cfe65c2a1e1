// The JSON reader over one input (service answers, browser messages,
// settings and model files all come through it). A document it accepts
// must write back to text that reads as the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = support::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) {
    (void)value.error().display();
    return 0;
  }
  for (const auto style : {json::Style::Compact, json::Style::Pretty}) {
    const std::string written = json::to_string(*value, style);
    auto again = json::parse(written);
    if (!again || !(*again == *value)) {
      std::fprintf(stderr, "fuzz: the written form reads otherwise: %s\n", written.c_str());
      std::abort();
    }
  }
  return 0;
}
