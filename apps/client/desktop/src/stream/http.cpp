#include "kestrin/stream/http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "kestrin/runtime/url.hpp"
#include "kestrin/stream/line_reader.hpp"

namespace kestrin {

namespace {

// "localhost", or an address literal in 127.0.0.0/8 or ::1 (also as an
// IPv4-mapped IPv6 address). A name that only starts like one
// ("127.attacker.example") is a name, resolved like any other.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  const std::string text(host);
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace

std::expected<void, StreamError> check_service_base(std::string_view base) {
  auto url = parse_url(base);
  if (!url || (url->scheme != "https" && url->scheme != "http"))
    return std::unexpected(
        StreamError{StreamError::Kind::Refused, "invalid service address", std::string(base), std::nullopt});
  if (url->scheme == "http") {
    if (!is_loopback_host(url->host))
      return std::unexpected(StreamError{StreamError::Kind::Refused, "plain HTTP is allowed only to a loopback host",
                                         std::string(base), std::nullopt});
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
