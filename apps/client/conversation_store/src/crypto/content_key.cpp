#include "store/crypto/content_key.hpp"

#include "store/log.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace store {

bool ContentKey::set(const ContentKeyBytes& key) noexcept {
  int expected = kUnset;
  if (!state_.compare_exchange_strong(expected, kSetting, std::memory_order_acq_rel)) return false;
  key_ = key;
  state_.store(kSet, std::memory_order_release);
  return true;
}

std::optional<ContentKeyBytes> ContentKey::get() const noexcept {
  if (state_.load(std::memory_order_acquire) != kSet) return std::nullopt;
  return key_;
}

ContentKey& content_key() noexcept {
  static ContentKey cell;
  return cell;
}

std::string_view warning_text(OpenContentError error) noexcept {
  switch (error) {
    case OpenContentError::not_initialized: return "WARNING: Encrypted content found but encryption not initialized";
    case OpenContentError::invalid_base64: return "WARNING: Failed to decode base64 encrypted content";
    case OpenContentError::too_short: return "WARNING: Encrypted content too short";
    case OpenContentError::decryption_failed: return "WARNING: Decryption failed (wrong key or corrupted data)";
    case OpenContentError::not_utf8: return "WARNING: Decrypted content is not valid UTF-8";
  }
  return "WARNING: Decryption failed (wrong key or corrupted data)";
}

std::string encrypt_content(std::string_view plaintext, ContentKey& key) {
  const auto bytes = key.get();
  if (!bytes) {
    if (key.first_plain_store()) {
      support::log::write(store::channel::encryption,
                          "WARNING: Encryption not initialized, captured content is stored as plaintext");
    }
    return std::string(plaintext);
  }
  auto nonce = support::random_bytes(support::aes256gcm_nonce_size);
  std::expected<support::ByteBuffer, support::CryptoError> sealed =
      nonce ? support::aes256gcm_seal(support::Aes256GcmKey(*bytes),
                                      support::Aes256GcmNonce(nonce->data(), support::aes256gcm_nonce_size),
                                      support::as_bytes(plaintext))
            : std::unexpected(nonce.error());
  if (!sealed) {
    // No nonce or no seal: the capture is kept rather than lost.
    support::log::write(store::channel::encryption, "WARNING: Encryption failed, storing plaintext");
    return std::string(plaintext);
  }
  support::ByteBuffer payload;
  payload.reserve(nonce->size() + sealed->size());
  payload.insert(payload.end(), nonce->begin(), nonce->end());
  payload.insert(payload.end(), sealed->begin(), sealed->end());
  std::string out(kEnvelopePrefix);
  out += support::base64_encode(support::ByteView(payload));
  return out;
}

std::expected<std::string, OpenContentError> open_stored_content(std::string_view stored, const ContentKey& key) {
  if (!stored.starts_with(kEnvelopePrefix)) return std::string(stored);
  const auto bytes = key.get();
  if (!bytes) return std::unexpected(OpenContentError::not_initialized);
  auto payload = support::base64_decode(stored.substr(kEnvelopePrefix.size()));
  if (!payload) return std::unexpected(OpenContentError::invalid_base64);
  if (payload->size() < support::aes256gcm_nonce_size) return std::unexpected(OpenContentError::too_short);
  const support::ByteView all(*payload);
  auto plain = support::aes256gcm_open(support::Aes256GcmKey(*bytes),
                                       support::Aes256GcmNonce(all.data(), support::aes256gcm_nonce_size),
                                       all.subspan(support::aes256gcm_nonce_size));
  if (!plain) return std::unexpected(OpenContentError::decryption_failed);
  std::string text(plain->begin(), plain->end());
  if (!support::utf8::is_valid(text)) return std::unexpected(OpenContentError::not_utf8);
  return text;
}

std::string decrypt_content(std::string_view stored, const ContentKey& key) {
  auto opened = open_stored_content(stored, key);
  if (opened) return std::move(*opened);
  support::log::write(store::channel::encryption, warning_text(opened.error()));
  return std::string(stored);
}

}  // namespace store
