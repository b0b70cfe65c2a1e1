#include "support/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

namespace support {
namespace {

// EVP calls take int lengths; longer inputs go through in pieces.
constexpr std::size_t max_chunk = std::size_t{1} << 30;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Hashing with a built-in digest fails only when memory runs out; there is no
// sensible value to hand back then.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (std::size_t at = 0; ok && at < data.size(); at += max_chunk) {
    const std::size_t n = std::min(max_chunk, data.size() - at);
    ok = EVP_DigestUpdate(ctx.get(), data.data() + at, n) == 1;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == N;
  if (!ok) std::abort();
  return out;
}

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Feeds `in` through an initialised cipher context into `out`.
bool cipher_update(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
  for (std::size_t at = 0; at < in.size(); at += max_chunk) {
    const int n = static_cast<int>(std::min(max_chunk, in.size() - at));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + at, &written, in.data() + at, n) != 1 || written != n) {
      return false;
    }
  }
  return true;
}

bool cipher_aad(EVP_CIPHER_CTX* ctx, ByteView aad) {
  for (std::size_t at = 0; at < aad.size(); at += max_chunk) {
    const int n = static_cast<int>(std::min(max_chunk, aad.size() - at));
    int written = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &written, aad.data() + at, n) != 1) return false;
  }
  return true;
}

CipherCtx gcm_context(Aes256GcmKey key, Aes256GcmNonce nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return ctx;
  const int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(aes256gcm_nonce_size), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1) {
    ctx.reset();
  }
  return ctx;
}

}  // namespace

std::string_view message(CryptoError error) noexcept {
  switch (error) {
    case CryptoError::random_unavailable: return "random source unavailable";
    case CryptoError::input_too_long: return "input too long for AES-256-GCM";
    case CryptoError::ciphertext_too_short: return "ciphertext shorter than its authentication tag";
    case CryptoError::authentication_failed: return "authentication failed";
    case CryptoError::backend_failure: return "cipher backend failure";
  }
  return "cipher backend failure";
}

std::string_view message(Base64Error error) noexcept {
  switch (error) {
    case Base64Error::invalid_character: return "invalid Base64 character";
    case Base64Error::invalid_length: return "invalid Base64 length";
    case Base64Error::invalid_padding: return "invalid Base64 padding";
    case Base64Error::non_canonical: return "non-zero trailing bits in Base64";
  }
  return "invalid Base64";
}

Sha256Digest sha256(ByteView data) {
  return digest<32>(EVP_sha256(), data);
}

Sha1Digest sha1(ByteView data) {
  return digest<20>(EVP_sha1(), data);
}

std::string to_hex(ByteView data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(ByteView data) {
  return to_hex(sha256(data));
}

std::expected<ByteBuffer, CryptoError> random_bytes(std::size_t count) {
  ByteBuffer out(count);
  for (std::size_t at = 0; at < count; at += max_chunk) {
    const int n = static_cast<int>(std::min(max_chunk, count - at));
    if (RAND_bytes(out.data() + at, n) != 1) return std::unexpected(CryptoError::random_unavailable);
  }
  return out;
}

std::expected<ByteBuffer, CryptoError> aes256gcm_seal(Aes256GcmKey key, Aes256GcmNonce nonce, ByteView plaintext,
                                                      ByteView aad) {
  if (plaintext.size() > aes256gcm_max_plaintext) {
    return std::unexpected(CryptoError::input_too_long);
  }
  CipherCtx ctx = gcm_context(key, nonce, true);
  if (!ctx) return std::unexpected(CryptoError::backend_failure);
  ByteBuffer out(plaintext.size() + aes256gcm_tag_size);
  int final_len = 0;
  if (!cipher_aad(ctx.get(), aad) || !cipher_update(ctx.get(), plaintext, out.data()) ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aes256gcm_tag_size),
                          out.data() + plaintext.size()) != 1) {
    return std::unexpected(CryptoError::backend_failure);
  }
  return out;
}

std::expected<ByteBuffer, CryptoError> aes256gcm_open(Aes256GcmKey key, Aes256GcmNonce nonce, ByteView sealed,
                                                      ByteView aad) {
  if (sealed.size() < aes256gcm_tag_size) {
    return std::unexpected(CryptoError::ciphertext_too_short);
  }
  const ByteView ciphertext = sealed.first(sealed.size() - aes256gcm_tag_size);
  const ByteView tag = sealed.last(aes256gcm_tag_size);
  if (ciphertext.size() > aes256gcm_max_plaintext) {
    return std::unexpected(CryptoError::input_too_long);
  }
  CipherCtx ctx = gcm_context(key, nonce, false);
  if (!ctx) return std::unexpected(CryptoError::backend_failure);
  ByteBuffer out(ciphertext.size());
  // OpenSSL wants a writable tag buffer although it only reads it.
  std::array<std::uint8_t, aes256gcm_tag_size> expected_tag{};
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  if (!cipher_aad(ctx.get(), aad) || !cipher_update(ctx.get(), ciphertext, out.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(aes256gcm_tag_size), expected_tag.data()) !=
          1) {
    return std::unexpected(CryptoError::backend_failure);
  }
  int final_len = 0;
  // The final step compares the tags in constant time.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + out.size(), &final_len) != 1) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(CryptoError::authentication_failed);
  }
  return out;
}

std::string base64_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | std::uint32_t{data[i + 2]};
    out.push_back(base64_alphabet[v >> 18 & 63]);
    out.push_back(base64_alphabet[v >> 12 & 63]);
    out.push_back(base64_alphabet[v >> 6 & 63]);
    out.push_back(base64_alphabet[v & 63]);
  }
  const std::size_t left = data.size() - i;
  if (left == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(base64_alphabet[v >> 18 & 63]);
    out.push_back(base64_alphabet[v >> 12 & 63]);
    out.append("==");
  } else if (left == 2) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8;
    out.push_back(base64_alphabet[v >> 18 & 63]);
    out.push_back(base64_alphabet[v >> 12 & 63]);
    out.push_back(base64_alphabet[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

std::expected<ByteBuffer, Base64Error> base64_decode(std::string_view text) {
  for (const char c : text) {
    if (c != '=' && base64_value(c) < 0) return std::unexpected(Base64Error::invalid_character);
  }
  if (text.size() % 4 != 0) return std::unexpected(Base64Error::invalid_length);
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::unexpected(Base64Error::invalid_padding);
  const std::string_view body = text.substr(0, text.size() - padding);
  if (body.find('=') != std::string_view::npos) {
    return std::unexpected(Base64Error::invalid_padding);
  }

  ByteBuffer out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : body) {
    acc = (acc << 6 | static_cast<std::uint32_t>(base64_value(c))) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xFF));
    }
  }
  // Two or four bits are left over before padding; a canonical encoder
  // leaves them zero, and accepting anything else would give one byte
  // sequence several texts.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(Base64Error::non_canonical);
  }
  return out;
}

}  // namespace support
