// Hashing, randomness, AES-256-GCM and strict Base64.
//
// Keys and plaintexts never appear in an error value: every error here is a
// fixed text.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

using ByteBuffer = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class CryptoError {
  random_unavailable,
  input_too_long,
  ciphertext_too_short,
  authentication_failed,
  backend_failure,
};

std::string_view message(CryptoError error) noexcept;

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view text) {
  return sha256(as_bytes(text));
}

std::string sha256_hex(ByteView data);
inline std::string sha256_hex(std::string_view text) {
  return sha256_hex(as_bytes(text));
}

// Only for name-based UUIDs, whose definition fixes SHA-1.
Sha1Digest sha1(ByteView data);

// Lower-case hex of any bytes.
std::string to_hex(ByteView data);

// `count` bytes from the cryptographically secure generator.
std::expected<ByteBuffer, CryptoError> random_bytes(std::size_t count);

inline constexpr std::size_t aes256gcm_key_size = 32;
inline constexpr std::size_t aes256gcm_nonce_size = 12;
inline constexpr std::size_t aes256gcm_tag_size = 16;
// GCM's own bound on one message: 2^39 - 256 bits.
inline constexpr std::uint64_t aes256gcm_max_plaintext = (std::uint64_t{1} << 36) - 32;

using Aes256GcmKey = std::span<const std::uint8_t, aes256gcm_key_size>;
using Aes256GcmNonce = std::span<const std::uint8_t, aes256gcm_nonce_size>;

// Ciphertext (same length as the plaintext) followed by the 16-byte tag.
std::expected<ByteBuffer, CryptoError> aes256gcm_seal(Aes256GcmKey key, Aes256GcmNonce nonce, ByteView plaintext,
                                                      ByteView aad = {});

// The plaintext of `sealed` (ciphertext followed by tag). A wrong key, a
// changed byte or a different `aad` gives `authentication_failed` and no
// plaintext at all.
std::expected<ByteBuffer, CryptoError> aes256gcm_open(Aes256GcmKey key, Aes256GcmNonce nonce, ByteView sealed,
                                                      ByteView aad = {});

enum class Base64Error {
  invalid_character,
  invalid_length,
  invalid_padding,
  non_canonical,
};

std::string_view message(Base64Error error) noexcept;

// Standard alphabet with "=" padding.
std::string base64_encode(ByteView data);
inline std::string base64_encode(std::string_view text) {
  return base64_encode(as_bytes(text));
}

// Only the canonical form is accepted: standard alphabet, no white space,
// exactly the padding the length needs and zero bits after the last byte.
std::expected<ByteBuffer, Base64Error> base64_decode(std::string_view text);

}  // namespace support

template <>
struct fmt::formatter<support::CryptoError> : fmt::formatter<std::string_view> {
  auto format(support::CryptoError error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(support::message(error), ctx);
  }
};

template <>
struct fmt::formatter<support::Base64Error> : fmt::formatter<std::string_view> {
  auto format(support::Base64Error error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(support::message(error), ctx);
  }
};
