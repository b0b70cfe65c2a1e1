#include "kestrin/runtime/url.hpp"
#include "support/ascii.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include <curl/curl.h>

namespace kestrin {

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') return false;
    if (numeric_rule && all_digits(part) && part.size() > 1 && part.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::uint16_t Url::effective_port() const {
  if (port) return *port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::optional<Url> parse_url(std::string_view text) {
  // Refused before any parser sees them: text that parsers read apart.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return std::nullopt;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return std::nullopt;
  if (!std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) return std::nullopt;

  Url url;
  url.scheme = support::ascii::lower(scheme);
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) {
    // An address without an authority ("mailto:", "x-apple.systempreferences:"):
    // libcurl's parser wants one, and there is nothing in it but the split.
    if (is_special(url.scheme)) return std::nullopt;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
      url.fragment = std::string(rest.substr(hash + 1));
      rest = rest.substr(0, hash);
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
      url.query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    url.path = std::string(rest);
    return url;
  }

  // A percent sign in the host: libcurl decodes it, other parsers do not.
  {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.find('%') != std::string_view::npos) return std::nullopt;
  }

  // With an authority, libcurl's URL parser: the one that the HTTP requests
  // go through, so a permission check sees the address that is requested
  // (dot segments of the path resolved, the port checked).
  const std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (!is_special(url.scheme)) flags |= CURLU_NO_AUTHORITY;
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(text).c_str(), flags) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };

  url.has_authority = true;
  const auto user = part(CURLUPART_USER);
  const auto password = part(CURLUPART_PASSWORD);
  if (user || password) url.userinfo = user.value_or("") + (password ? ":" + *password : std::string());
  url.host = support::ascii::lower(part(CURLUPART_HOST).value_or(""));
  if (url.host.find('%') != std::string::npos || url.host.find('@') != std::string::npos) return std::nullopt;
  if (is_special(url.scheme) && url.host.empty()) return std::nullopt;
  if (const auto port = part(CURLUPART_PORT)) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || ptr != port->data() + port->size() || value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
  }
  url.path = part(CURLUPART_PATH).value_or(is_special(url.scheme) ? "/" : "");
  url.query = part(CURLUPART_QUERY);
  url.fragment = part(CURLUPART_FRAGMENT);
  return url;
}

std::optional<Version> parse_semver(std::string_view text) {
  Version v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, d1));
  const auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
  const auto patch = parse_number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace kestrin
