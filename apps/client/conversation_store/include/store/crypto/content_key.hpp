// Captured text at rest: the content key and the "ENC:1:" envelope.
//
// Stored form of one captured text: "ENC:1:" followed by standard Base64 of
// nonce (12 random bytes) ‖ AES-256-GCM ciphertext (as long as the text) ‖
// tag (16 bytes), no associated data. Any stored text that does not start
// with the prefix is plaintext, so rows written without a key stay readable.
//
// Neither direction fails its caller: a text that cannot be sealed is stored
// in plain and a stored text that cannot be opened comes back as stored, each
// time with one "[encryption]" line on standard error. No line carries the
// content or the key.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace store {

inline constexpr std::string_view kEnvelopePrefix = "ENC:1:";

using ContentKeyBytes = std::array<std::uint8_t, 32>;

// A write-once cell for the 32-byte content key: unset at first, set by the
// first `set`, never changed or cleared afterwards. Readable from any thread.
class ContentKey {
 public:
  ContentKey() = default;
  ContentKey(const ContentKey&) = delete;
  ContentKey& operator=(const ContentKey&) = delete;

  // True when this call set the key; a later call leaves the first key.
  bool set(const ContentKeyBytes& key) noexcept;
  [[nodiscard]] std::optional<ContentKeyBytes> get() const noexcept;
  [[nodiscard]] bool is_set() const noexcept { return state_.load(std::memory_order_acquire) == kSet; }

  // True exactly once per cell: the first time plaintext is stored for want
  // of a key, so that this is reported once and not for every capture.
  bool first_plain_store() noexcept { return !plain_reported_.exchange(true, std::memory_order_relaxed); }

 private:
  static constexpr int kUnset = 0;
  static constexpr int kSetting = 1;
  static constexpr int kSet = 2;
  std::atomic<int> state_{kUnset};
  ContentKeyBytes key_{};
  std::atomic<bool> plain_reported_{false};
};

// The cell of this process, set once at start-up by `derive_content_key`.
ContentKey& content_key() noexcept;

// Why a stored text could not be opened.
enum class OpenContentError {
  not_initialized,    // an envelope, but no key yet
  invalid_base64,     // the body is not canonical standard Base64
  too_short,          // fewer than 12 bytes after decoding
  decryption_failed,  // wrong key, changed bytes, or no room for the tag
  not_utf8,           // the plaintext is not UTF-8
};

// The warning line's text (after the "[encryption]" prefix).
std::string_view warning_text(OpenContentError error) noexcept;

// The stored form of `plaintext`: the envelope when the key is set and
// sealing works, else the plaintext itself. Storing plaintext for want of a
// key is reported once per key cell; a failed seal is reported each time.
std::string encrypt_content(std::string_view plaintext, ContentKey& key);
inline std::string encrypt_content(std::string_view plaintext) {
  return encrypt_content(plaintext, content_key());
}

// The readable form of a stored text, without printing anything: the text
// itself when it is not an envelope, the plaintext of a good envelope, or why
// the envelope could not be opened.
std::expected<std::string, OpenContentError> open_stored_content(std::string_view stored, const ContentKey& key);

// The readable form of a stored text; on any failure the warning line is
// printed and the stored text is returned unchanged.
std::string decrypt_content(std::string_view stored, const ContentKey& key);
inline std::string decrypt_content(std::string_view stored) {
  return decrypt_content(stored, content_key());
}

}  // namespace store
