#pragma once
// minisign signatures (Ed25519; the file itself or, in the usual "ED" form,
// its BLAKE2b-512 hash), checked with libsodium.
//
//   public key:  "untrusted comment: …" line, then Base64 of
//                "Ed" ‖ key id (8) ‖ Ed25519 public key (32)
//   signature:   "untrusted comment: …" line, then Base64 of
//                "Ed"|"ED" ‖ key id (8) ‖ signature (64), then
//                "trusted comment: …" line, then Base64 of the global
//                signature (64) over signature ‖ trusted comment text.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrin::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signed message is the file's BLAKE2b-512
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key file's text (or its one data line alone).
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Whether `file` carries `signature` by `key`, the trusted comment included.
// The file is read in pieces, never whole.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& file);

}  // namespace kestrin::minisign
