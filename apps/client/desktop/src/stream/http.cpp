#include "kestrin/stream/http.hpp"

#include <fmt/format.h>

#include "kestrin/runtime/url.hpp"
#include "kestrin/stream/line_reader.hpp"

namespace kestrin {

std::expected<void, std::string> check_service_base(std::string_view base) {
  auto url = parse_url(base);
  if (!url || (url->scheme != "https" && url->scheme != "http"))
    return std::unexpected(fmt::format("invalid service address: {}", base));
  if (url->scheme == "http") {
    const auto& h = url->host;
    const bool loopback = h == "localhost" || h == "[::1]" || h.starts_with("127.");
    if (!loopback) return std::unexpected(fmt::format("plain HTTP is allowed only to a loopback host: {}", base));
  }
  return {};
}

std::string line_preview(std::string_view line) {
  if (line.size() <= 100) return std::string(line);
  // Cut before the last character that starts before byte 100.
  std::size_t cut = 99;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut));
}

}  // namespace kestrin
