#include "support/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/crypto.hpp"

namespace support {
namespace {

constexpr std::string_view urn_prefix = "urn:uuid:";
constexpr char hex_digits[] = "0123456789abcdef";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex(char c) noexcept {
  return hex_value(c) >= 0;
}

// Exactly 32 hex digits.
bool read_simple(std::string_view text, Uuid::Bytes& out) noexcept {
  if (text.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Exactly 8-4-4-4-12 hex digits.
bool read_hyphenated(std::string_view text, Uuid::Bytes& out) noexcept {
  if (text.size() != 36) return false;
  char digits[32];
  std::size_t n = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_here) {
      if (text[i] != '-') return false;
    } else {
      digits[n++] = text[i];
    }
  }
  return read_simple(std::string_view(digits, 32), out);
}

// Length in bytes of the UTF-8 sequence starting at `text[i]`, or 0 when the
// bytes there are not a well-formed sequence.
std::size_t utf8_length(std::string_view text, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  std::uint32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Works out which rule a text that failed to parse breaks. Callers show these
// messages and tests of stored data compare them, so the order of the checks
// and every number in them are kept exactly, quirks included (the last
// group's length counts any braces or prefix).
UuidError diagnose(std::string_view input) {
  std::string_view rest = input;
  std::size_t offset = 0;
  bool simple_candidate = false;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    rest = input.substr(1, input.size() - 2);
    offset = 1;
  } else if (input.starts_with(urn_prefix)) {
    rest = input.substr(urn_prefix.size());
    offset = urn_prefix.size();
  } else {
    simple_candidate = true;
  }

  std::size_t hyphens = 0;
  std::size_t hyphen_at[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < rest.size();) {
    const char c = rest[i];
    if (c == '-') {
      if (hyphens < 4) hyphen_at[hyphens] = i;
      ++hyphens;
      ++i;
      continue;
    }
    if (is_hex(c)) {
      ++i;
      continue;
    }
    UuidError error;
    error.kind = UuidError::Kind::invalid_character;
    error.position = i + offset + 1;
    const std::size_t len = utf8_length(rest, i);
    // A byte that starts no valid character is shown as U+FFFD.
    error.character = len == 0 ? std::string("\xEF\xBF\xBD") : std::string(rest.substr(i, len));
    return error;
  }

  UuidError error;
  if (hyphens == 0 && simple_candidate) {
    error.kind = UuidError::Kind::invalid_length;
    error.found = input.size();
    return error;
  }
  if (hyphens != 4) {
    error.kind = UuidError::Kind::invalid_group_count;
    error.found = hyphens + 1;
    return error;
  }
  constexpr std::size_t group_start[5] = {0, 9, 14, 19, 24};
  constexpr std::size_t group_length[5] = {8, 4, 4, 4, 12};
  error.kind = UuidError::Kind::invalid_group_length;
  for (std::size_t g = 0; g < 4; ++g) {
    if (hyphen_at[g] != group_start[g + 1] - 1) {
      error.group = g;
      error.expected = group_length[g];
      error.found = hyphen_at[g] - group_start[g];
      return error;
    }
  }
  error.group = 4;
  error.expected = group_length[4];
  error.found = input.size() - group_start[4];
  return error;
}

Uuid with_version(Uuid::Bytes bytes, int version) noexcept {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

}  // namespace

std::string UuidError::message() const {
  switch (kind) {
    case Kind::invalid_character:
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          character, position);
    case Kind::invalid_length:
      return fmt::format("invalid length: expected length 32 for simple format, found {}", found);
    case Kind::invalid_group_count: return fmt::format("invalid group count: expected 5, found {}", found);
    case Kind::invalid_group_length:
      return fmt::format("invalid group length in group {}: expected {}, found {}", group, expected, found);
  }
  return {};
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
  Bytes bytes{};
  bool ok = false;
  switch (text.size()) {
    case 32: ok = read_simple(text, bytes); break;
    case 36: ok = read_hyphenated(text, bytes); break;
    case 38: ok = text.front() == '{' && text.back() == '}' && read_hyphenated(text.substr(1, 36), bytes); break;
    case 45: ok = text.starts_with(urn_prefix) && read_hyphenated(text.substr(9), bytes); break;
    default: break;
  }
  if (ok) return Uuid(bytes);
  return std::unexpected(diagnose(text));
}

Uuid Uuid::v4() {
  Bytes bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Only a kernel without getrandom gets here. A guessable id would be
      // worse than stopping.
      std::abort();
    }
  }
  return with_version(bytes, 4);
}

Uuid Uuid::v5(const Uuid& name_space, std::string_view name) {
  ByteBuffer message(name_space.bytes().begin(), name_space.bytes().end());
  const ByteView name_bytes = as_bytes(name);
  message.insert(message.end(), name_bytes.begin(), name_bytes.end());
  const Sha1Digest digest = sha1(message);
  Bytes bytes{};
  std::memcpy(bytes.data(), digest.data(), bytes.size());
  return with_version(bytes, 5);
}

std::string Uuid::simple() const {
  std::string out(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = hex_digits[bytes_[i] >> 4];
    out[2 * i + 1] = hex_digits[bytes_[i] & 0x0F];
  }
  return out;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex_digits[bytes_[i] >> 4]);
    out.push_back(hex_digits[bytes_[i] & 0x0F]);
  }
  return out;
}

}  // namespace support

std::size_t std::hash<support::Uuid>::operator()(const support::Uuid& id) const noexcept {
  // FNV-1a over the 16 bytes; random ids spread well under any mix.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::uint8_t b : id.bytes()) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(h);
}
