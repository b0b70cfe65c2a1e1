#include "support/secrets.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

#include "support/ascii.hpp"
#include "support/regex.hpp"

namespace support::secrets {

namespace {

Regex must(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  // Fixed texts: a failure here is a programming error caught by the tests.
  if (!r) throw std::logic_error(fmt::format("credential expression does not compile: {}", r.error()));
  return std::move(*r);
}

// Compiled once per process on first use.
struct Expressions {
  // A key's name, its separator and its value: at least 20 characters for
  // a key, at least 8 for a token (real access tokens can be that short).
  Regex named_key = must("(?i)(api[_-]?key|apikey|secret[_-]?key)['\"]?\\s*[:=]\\s*['\"]?([a-zA-Z0-9_\\-]{20,})");
  Regex named_token = must(
      "(?i)((?:api[_-]?token|client[_-]?secret|access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|"
      "(?<![A-Za-z0-9])token))['\"]?\\s*[:=]\\s*['\"]?([A-Za-z0-9_\\-.~+/]{8,}=*)");
  Regex bearer = must("(?i)\\b(bearer)\\s+[A-Za-z0-9_\\-.~+/]{8,}=*");
  // Header, payload and signature, base64url; the signature may be empty.
  Regex jwt = must("\\beyJ[A-Za-z0-9_-]{4,}\\.eyJ[A-Za-z0-9_-]{4,}\\.[A-Za-z0-9_-]*");
  Regex provider = must(
      "\\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_\\-]{20,}|"
      "xox[bpars]-[A-Za-z0-9\\-]{10,}|sk-(?:proj-|ant-)?[A-Za-z0-9_\\-]{20,}|[sr]k_(?:live|test)_[A-Za-z0-9]{16,}|"
      "AIza[0-9A-Za-z_\\-]{35}|npm_[A-Za-z0-9]{36}|pypi-[A-Za-z0-9_\\-]{50,}|hf_[A-Za-z0-9]{30,})");
  // The prefixes the cloud vendor gives its long-term and temporary access
  // key ids.
  Regex aws_key = must("(?i)((?:AKIA|ASIA)[0-9A-Z]{16})");
  Regex password_field = must("(?i)(password|passwd|pwd)['\"]?\\s*[:=]\\s*['\"]?([^\\s'\"]{4,})");
};

const Expressions& expressions() {
  static const Expressions instance;
  return instance;
}

// The name (group 1), "=", then the token: the value replaced.
std::string keep_name(const RegexMatch& m, std::string_view token) {
  return fmt::format("{}={}", m.group(1).value_or(""), token);
}

constexpr std::array<std::string_view, 27> kTokenKeys = {
    "access_token",
    "refresh_token",
    "id_token",
    "token",
    "auth",
    "auth_token",
    "authorization",
    "api_key",
    "apikey",
    "api-key",
    "key",
    "secret",
    "client_secret",
    "password",
    "passwd",
    "pwd",
    "code",
    "sig",
    "signature",
    "session",
    "sessionid",
    "session_id",
    "jwt",
    "x-amz-signature",
    "x-amz-security-token",
    "x-amz-credential",
    "private_token",
};

bool is_token_key(std::string_view key) {
  for (const std::string_view k : kTokenKeys)
    if (ascii::iequals(k, key)) return true;
  return false;
}

bool ends_value(char c) {
  return c == '&' || c == ';' || c == '#' || c == '\'' || c == '"' || c == '<' || c == '>' || c == ' ' || c == '\t' ||
         c == '\n' || c == '\r' || c == ')' || c == ']' || c == ',';
}

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

}  // namespace

std::string redact_credentials(std::string_view text, const Tokens& tokens) {
  const Expressions& e = expressions();
  std::string out(text);
  // Named values first, so a name keeps its value's place whatever form the
  // value has.
  out = e.named_key.replace_all(out, [&](const RegexMatch& m) { return keep_name(m, tokens.key); });
  out = e.named_token.replace_all(out, [&](const RegexMatch& m) { return keep_name(m, tokens.key); });
  out = e.bearer.replace_all(
      out, [&](const RegexMatch& m) { return fmt::format("{} {}", m.group(1).value_or(""), tokens.key); });
  out = e.jwt.replace_all(out, tokens.key);
  out = e.provider.replace_all(out, tokens.key);
  out = e.aws_key.replace_all(out, tokens.aws_key);
  out = e.password_field.replace_all(out, [&](const RegexMatch& m) { return keep_name(m, tokens.password); });
  return out;
}

std::string mask_url_tokens(std::string_view text) {
  // Cheap way out for the usual line: no parameter at all.
  if (text.find('=') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    out += c;
    ++i;
    if (c != '?' && c != '&' && c != ';') continue;
    std::size_t k = i;
    while (k < text.size() && key_char(text[k])) ++k;
    if (k == i || k >= text.size() || text[k] != '=' || !is_token_key(text.substr(i, k - i))) continue;
    std::size_t v = k + 1;
    while (v < text.size() && !ends_value(text[v])) ++v;
    out.append(text.substr(i, k + 1 - i));
    if (v > k + 1) out += kMaskedValue;
    i = v;
  }
  return out;
}

}  // namespace support::secrets
