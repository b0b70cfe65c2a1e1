#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using support::Base64Error;
using support::ByteBuffer;
using support::ByteView;
using support::CryptoError;

ByteBuffer from_hex(std::string_view hex) {
  ByteBuffer out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

support::Aes256GcmKey key_of(const ByteBuffer& b) {
  return support::Aes256GcmKey(b.data(), 32);
}
support::Aes256GcmNonce nonce_of(const ByteBuffer& b) {
  return support::Aes256GcmNonce(b.data(), 12);
}

TEST(Sha256, KnownAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, digest] : cases) {
    SCOPED_TRACE(input.substr(0, 20));
    EXPECT_EQ(support::sha256_hex(input), digest);
    EXPECT_EQ(support::to_hex(support::sha256(input)), digest);
  }
}

TEST(Sha1, KnownAnswers) {
  EXPECT_EQ(support::to_hex(support::sha1(support::as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(support::to_hex(support::sha1(support::as_bytes(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(CryptoRandom, GivesTheRequestedLengthAndFreshBytes) {
  for (std::size_t n : {0u, 1u, 12u, 4096u}) {
    auto bytes = support::random_bytes(n);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), n);
  }
  auto a = support::random_bytes(32);
  auto b = support::random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// The 256-bit cases of the GCM specification's test vectors.
struct GcmVector {
  std::string key, nonce, plaintext, aad, ciphertext, tag;
};

const GcmVector gcm_vectors[] = {
    {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
     "a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568"
     "28838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
     "a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568"
     "28838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(CryptoAesGcm, KnownAnswersSealAndOpen) {
  for (const auto& v : gcm_vectors) {
    SCOPED_TRACE(v.tag);
    const ByteBuffer key = from_hex(v.key);
    const ByteBuffer nonce = from_hex(v.nonce);
    const ByteBuffer plaintext = from_hex(v.plaintext);
    const ByteBuffer aad = from_hex(v.aad);
    auto sealed = support::aes256gcm_seal(key_of(key), nonce_of(nonce), plaintext, aad);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(support::to_hex(*sealed), v.ciphertext + v.tag);
    auto opened = support::aes256gcm_open(key_of(key), nonce_of(nonce), *sealed, aad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(CryptoAesGcm, AnyChangeFailsAuthentication) {
  const GcmVector& v = gcm_vectors[3];
  const ByteBuffer key = from_hex(v.key);
  const ByteBuffer nonce = from_hex(v.nonce);
  const ByteBuffer aad = from_hex(v.aad);
  const ByteBuffer sealed = from_hex(v.ciphertext + v.tag);

  for (std::size_t i = 0; i < sealed.size(); ++i) {
    ByteBuffer tampered = sealed;
    tampered[i] ^= 0x01;
    auto opened = support::aes256gcm_open(key_of(key), nonce_of(nonce), tampered, aad);
    ASSERT_FALSE(opened.has_value()) << "byte " << i;
    EXPECT_EQ(opened.error(), CryptoError::authentication_failed);
  }

  std::array<std::uint8_t, 32> other_key{};
  std::copy(key.begin(), key.end(), other_key.begin());
  other_key[31] ^= 0x80;
  std::array<std::uint8_t, 12> other_nonce{};
  std::copy(nonce.begin(), nonce.end(), other_nonce.begin());
  other_nonce[0] ^= 0x01;
  ByteBuffer other_aad = aad;
  other_aad.pop_back();
  ByteBuffer truncated(sealed.begin(), sealed.end() - 1);
  const auto attempts = {
      support::aes256gcm_open(other_key, nonce_of(nonce), sealed, aad),
      support::aes256gcm_open(key_of(key), other_nonce, sealed, aad),
      support::aes256gcm_open(key_of(key), nonce_of(nonce), sealed, other_aad),
      support::aes256gcm_open(key_of(key), nonce_of(nonce), sealed, {}),
      support::aes256gcm_open(key_of(key), nonce_of(nonce), truncated, aad),
  };
  for (const auto& attempt : attempts) {
    ASSERT_FALSE(attempt.has_value());
    EXPECT_EQ(attempt.error(), CryptoError::authentication_failed);
  }
}

TEST(CryptoAesGcm, InputShorterThanATagIsNotCiphertext) {
  const ByteBuffer key(32, 7);
  const ByteBuffer nonce(12, 9);
  for (std::size_t n : {0u, 1u, 15u}) {
    const ByteBuffer sealed(n, 0);
    auto opened = support::aes256gcm_open(key_of(key), nonce_of(nonce), sealed);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), CryptoError::ciphertext_too_short);
  }
  // A bare tag is the sealed form of the empty text.
  auto sealed = support::aes256gcm_seal(key_of(key), nonce_of(nonce), {});
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->size(), 16u);
  auto opened = support::aes256gcm_open(key_of(key), nonce_of(nonce), *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  EXPECT_EQ(support::message(CryptoError::authentication_failed), "authentication failed");
}

// Runs Debian's python3 with the `cryptography` package, an implementation
// independent of OpenSSL's EVP layer as used here, and returns its output.
std::string run_python(const std::string& script, const std::vector<std::string>& hex_args) {
  std::string command = "/usr/bin/python3 -c '" + script + "'";
  for (const auto& arg : hex_args) command += " x" + arg;  // never empty
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) out = "python failed: " + out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

constexpr const char* python_prelude =
    "import sys\n"
    "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
    "k, n, d, a = (bytes.fromhex(x[1:]) for x in sys.argv[1:5])\n";

TEST(CryptoAesGcm, InteroperatesWithAnIndependentImplementation) {
  const std::string open_script = std::string(python_prelude) + "print(AESGCM(k).decrypt(n, d, a or None).hex())\n";
  const std::string seal_script = std::string(python_prelude) + "print(AESGCM(k).encrypt(n, d, a or None).hex())\n";
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    for (std::size_t aad_length : {0u, 20u}) {
      SCOPED_TRACE(fmt::format("plaintext {} aad {}", length, aad_length));
      const ByteBuffer key = *support::random_bytes(32);
      const ByteBuffer nonce = *support::random_bytes(12);
      const ByteBuffer plaintext = *support::random_bytes(length);
      const ByteBuffer aad = *support::random_bytes(aad_length);

      // Sealed here, opened there.
      auto sealed = support::aes256gcm_seal(key_of(key), nonce_of(nonce), plaintext, aad);
      ASSERT_TRUE(sealed.has_value());
      EXPECT_EQ(run_python(open_script, {support::to_hex(key), support::to_hex(nonce), support::to_hex(*sealed),
                                         support::to_hex(aad)}),
                support::to_hex(plaintext));

      // Sealed there, opened here.
      const std::string theirs = run_python(seal_script, {support::to_hex(key), support::to_hex(nonce),
                                                          support::to_hex(plaintext), support::to_hex(aad)});
      ASSERT_EQ(theirs.size(), 2 * (length + 16)) << theirs;
      auto opened = support::aes256gcm_open(key_of(key), nonce_of(nonce), from_hex(theirs), aad);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, plaintext);
    }
  }
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(support::base64_encode(plain), encoded);
    auto decoded = support::base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLength) {
  ByteBuffer all;
  for (int b = 255; b >= 0; --b) all.push_back(static_cast<std::uint8_t>(b));
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const ByteView part(all.data(), n);
    const std::string encoded = support::base64_encode(part);
    EXPECT_EQ(encoded.size(), (n + 2) / 3 * 4);
    auto decoded = support::base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, ByteBuffer(part.begin(), part.end()));
  }
}

TEST(Base64, RefusesAnythingButTheCanonicalForm) {
  const std::pair<std::string, Base64Error> cases[] = {
      {"Zg", Base64Error::invalid_length},
      {"Zg=", Base64Error::invalid_length},
      {"Zm9vY", Base64Error::invalid_length},
      {"Zg===", Base64Error::invalid_length},
      {"Z===", Base64Error::invalid_padding},
      {"====", Base64Error::invalid_padding},
      {"Zm9v====", Base64Error::invalid_padding},
      {"Zg=a", Base64Error::invalid_padding},
      {"Z=g=", Base64Error::invalid_padding},
      {"Zg==Zm9v", Base64Error::invalid_padding},
      {"Zm9v\n", Base64Error::invalid_character},
      {"Zm9v\r\nYmFy", Base64Error::invalid_character},
      {"Zm 9v", Base64Error::invalid_character},
      {" Zm9v", Base64Error::invalid_character},
      {"Zm9-", Base64Error::invalid_character},
      {"Zm9_", Base64Error::invalid_character},
      {"Zm9v\xC3\xA9", Base64Error::invalid_character},
      // Bits after the last byte must be zero.
      {"Zh==", Base64Error::non_canonical},
      {"Zm9=", Base64Error::non_canonical},
      {"Zm9vYh==", Base64Error::non_canonical},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    auto decoded = support::base64_decode(input);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), error);
  }
}

}  // namespace
