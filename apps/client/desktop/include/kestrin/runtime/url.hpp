#pragma once
// URL and version parsing for the program's own settings and for the
// permission scopes: absolute URLs with a scheme, an optional authority, a
// path, a query and a fragment (libcurl's URL parser); semantic versions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

struct Url {
  std::string scheme;  // lower case
  bool has_authority = false;
  std::string userinfo;  // text before '@' in the authority
  std::string host;      // lower case; brackets kept for IPv6
  std::optional<std::uint16_t> port;
  std::string path;  // "/" at least for http and https
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The explicit port, or the scheme's default (80 http, 443 https, 0 other).
  [[nodiscard]] std::uint16_t effective_port() const;
};

// Nothing for text that is not an absolute URL. Refused as ambiguous between
// parsers: white space, control characters and backslashes anywhere, and
// percent signs in the host. http and https need a non-empty host. The path
// is the one a request goes to: "." and ".." segments resolved.
std::optional<Url> parse_url(std::string_view text);

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // after '-'
  std::string build;  // after '+'
  friend bool operator==(const Version&, const Version&) = default;
};

// MAJOR.MINOR.PATCH[-PRE][+BUILD], numbers without leading zeros.
std::optional<Version> parse_semver(std::string_view text);

}  // namespace kestrin
