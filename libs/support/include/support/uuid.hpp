// 128-bit identifiers: parsing of the usual text forms, the canonical
// lower-case hyphenated writer, and random (v4) and name-based (v5) makers.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace support {

// Why a text is not a UUID. The display text (`message`) is what callers put
// into their own error messages, so its wording and numbers are fixed.
struct UuidError {
  enum class Kind {
    invalid_character,     // `character` found at `position` (counted from 1)
    invalid_length,        // `found` bytes where a simple form needs 32
    invalid_group_count,   // `found` groups where 5 are needed
    invalid_group_length,  // group `group` has `found` digits, `expected` wanted
  };

  Kind kind = Kind::invalid_length;
  std::string character;  // the offending character as UTF-8
  std::size_t position = 0;
  std::size_t group = 0;
  std::size_t expected = 0;
  std::size_t found = 0;

  [[nodiscard]] std::string message() const;
  friend bool operator==(const UuidError&, const UuidError&) = default;
};

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() noexcept = default;
  constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // Accepts 32 hex digits, the 8-4-4-4-12 hyphenated form, that form in
  // braces, or after the prefix "urn:uuid:"; hex digits in either case.
  static std::expected<Uuid, UuidError> parse(std::string_view text);

  // A random UUID (version 4, RFC 4122 variant) from the kernel's random
  // source.
  static Uuid v4();
  // A name-based UUID (version 5, SHA-1) within `name_space`.
  static Uuid v5(const Uuid& name_space, std::string_view name);

  [[nodiscard]] constexpr const Bytes& bytes() const noexcept { return bytes_; }
  [[nodiscard]] constexpr int version() const noexcept { return bytes_[6] >> 4; }
  [[nodiscard]] constexpr bool is_nil() const noexcept { return *this == Uuid{}; }

  // 36 characters, lower case, hyphenated: the form ids are stored and
  // returned in.
  [[nodiscard]] std::string to_string() const;
  // 32 lower-case hex digits, no hyphens.
  [[nodiscard]] std::string simple() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;

 private:
  Bytes bytes_{};
};

// The name spaces of RFC 4122, appendix C.
inline constexpr Uuid uuid_namespace_dns{
    Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid uuid_namespace_url{
    Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid uuid_namespace_oid{
    Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid uuid_namespace_x500{
    Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x14, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

}  // namespace support

template <>
struct std::hash<support::Uuid> {
  std::size_t operator()(const support::Uuid& id) const noexcept;
};

template <>
struct fmt::formatter<support::Uuid> : fmt::formatter<std::string_view> {
  auto format(const support::Uuid& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<support::UuidError> : fmt::formatter<std::string_view> {
  auto format(const support::UuidError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
