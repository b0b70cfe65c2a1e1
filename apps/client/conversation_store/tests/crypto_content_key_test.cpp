// The content envelope and the key cell: shape, round trips, every failure
// line, and agreement with an independent AES-GCM implementation (Python's
// `cryptography`).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/wait.h>
#include <cstdio>
#include <fstream>

#include "db_test_support.hpp"
#include "queue_test_support.hpp"
#include "store/crypto/content_key.hpp"
#include "support/crypto.hpp"

namespace {

using namespace store_test;
using store::ContentKey;

std::size_t envelope_length(std::size_t n) {
  return 6 + 4 * ((n + 28 + 2) / 3);
}

std::string envelope_of(const support::ByteBuffer& payload) {
  return "ENC:1:" + support::base64_encode(support::ByteView(payload));
}

TEST(ContentKeyTest, FirstSetWins) {
  ContentKey cell;
  EXPECT_FALSE(cell.get().has_value());
  EXPECT_TRUE(cell.set(test_key(1)));
  EXPECT_FALSE(cell.set(test_key(2)));
  EXPECT_EQ(cell.get(), test_key(1));
}

TEST(EnvelopeTest, ShapeAndRoundTrip) {
  ContentKey key;
  key.set(test_key(1));
  CapturedStderr err;
  for (std::size_t n : {0u, 1u, 2u, 3u, 100u, 4096u}) {
    SCOPED_TRACE(n);
    const std::string plain(n, 'q');
    const std::string env = store::encrypt_content(plain, key);
    EXPECT_TRUE(env.starts_with("ENC:1:"));
    EXPECT_EQ(env.size(), envelope_length(n));
    auto payload = support::base64_decode(std::string_view(env).substr(6));
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->size(), n + 28);
    EXPECT_EQ(store::decrypt_content(env, key), plain);
  }
  // A fresh nonce each time.
  const std::string text = "grüße, 世界";
  const std::string a = store::encrypt_content(text, key);
  const std::string b = store::encrypt_content(text, key);
  EXPECT_NE(a, b);
  EXPECT_EQ(store::decrypt_content(a, key), text);
  EXPECT_EQ(store::decrypt_content(b, key), text);
  EXPECT_TRUE(err.lines().empty());
}

TEST(EnvelopeTest, WithoutAKeyTextStaysPlainAndThatIsSaidOnce) {
  ContentKey unset;
  CapturedStderr err;
  EXPECT_EQ(store::encrypt_content("first", unset), "first");
  EXPECT_EQ(store::encrypt_content("second", unset), "second");
  EXPECT_EQ(err.lines(),
            std::vector<std::string>{
                "[encryption] WARNING: Encryption not initialized, captured content is stored as plaintext"});
}

TEST(EnvelopeTest, EveryFailureGivesItsLineAndTheStoredTextBack) {
  ContentKey key;
  key.set(test_key(1));
  ContentKey other;
  other.set(test_key(2));
  ContentKey unset;

  const std::string good = store::encrypt_content("", key);  // 28 bytes: Base64 ends in "=="
  ASSERT_TRUE(good.ends_with("=="));
  const auto invalid_utf8 = [&] {
    const support::ByteBuffer nonce(12, 7);
    const std::string bytes = "ok \xC0\x80 no";
    auto sealed = support::aes256gcm_seal(support::Aes256GcmKey(*key.get()), support::Aes256GcmNonce(nonce.data(), 12),
                                          support::as_bytes(bytes));
    support::ByteBuffer payload = nonce;
    payload.insert(payload.end(), sealed->begin(), sealed->end());
    return envelope_of(payload);
  }();

  struct Case {
    const char* name;
    std::string stored;
    const ContentKey* key;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"empty", "", &key, std::nullopt},
      {"five bytes of prefix", "ENC:1", &key, std::nullopt},
      {"other case", "enc:1:AAAA", &key, std::nullopt},
      {"no key yet", good, &unset, "Encrypted content found but encryption not initialized"},
      {"prefix alone", "ENC:1:", &key, "Encrypted content too short"},
      {"eleven bytes", envelope_of(support::ByteBuffer(11, 1)), &key, "Encrypted content too short"},
      {"nonce only", envelope_of(support::ByteBuffer(12, 1)), &key, "Decryption failed (wrong key or corrupted data)"},
      {"27 bytes", envelope_of(support::ByteBuffer(27, 1)), &key, "Decryption failed (wrong key or corrupted data)"},
      {"padding missing", good.substr(0, good.size() - 2), &key, "Failed to decode base64 encrypted content"},
      {"line break", good.substr(0, 20) + "\n" + good.substr(20), &key, "Failed to decode base64 encrypted content"},
      {"plaintext that looks like one", "ENC:1:hello", &key, "Failed to decode base64 encrypted content"},
      {"another key", good, &other, "Decryption failed (wrong key or corrupted data)"},
      {"not UTF-8", invalid_utf8, &key, "Decrypted content is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedStderr err;
    EXPECT_EQ(store::decrypt_content(c.stored, *c.key), c.stored);
    if (c.line) {
      EXPECT_EQ(err.lines(), std::vector<std::string>{"[encryption] WARNING: " + *c.line});
    } else {
      EXPECT_TRUE(err.lines().empty());
    }
  }
}

// --- an independent implementation -------------------------------------------

constexpr const char* kPythonScript = R"py(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, key_hex, path = sys.argv[1], sys.argv[2], sys.argv[3]
key = bytes.fromhex(key_hex)
data = open(path, 'rb').read()
if mode == 'open':
    text = data.decode('ascii')
    assert text.startswith('ENC:1:')
    raw = base64.b64decode(text[6:], validate=True)
    sys.stdout.buffer.write(AESGCM(key).decrypt(raw[:12], raw[12:], None))
elif mode == 'seal':
    nonce = os.urandom(12)
    sys.stdout.write('ENC:1:' + base64.b64encode(nonce + AESGCM(key).encrypt(nonce, data, None)).decode('ascii'))
)py";

class PythonCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "envelope.py") << kPythonScript;
    key_.set(test_key(5));
  }

  // Runs the script on `input`; its standard output, or nullopt when it failed.
  std::optional<std::string> python(std::string_view mode, std::string_view key_hex, std::string_view input) {
    const auto in = dir_.path() / "input";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    const std::string cmd = fmt::format("/usr/bin/python3 '{}' {} {} '{}'", (dir_.path() / "envelope.py").string(),
                                        mode, key_hex, in.string());
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t got = 0;
    while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
  }

  std::string key_hex() const { return support::to_hex(*key_.get()); }

  TempDir dir_;
  ContentKey key_;
};

TEST_F(PythonCryptoTest, EnvelopesAgreeBothWays) {
  const std::string text = "Quarterly report — draft 3\nnumbers: 1, 2, 3 ✓";
  const std::string ours = store::encrypt_content(text, key_);
  EXPECT_EQ(python("open", key_hex(), ours), text);

  auto theirs = python("seal", key_hex(), text);
  ASSERT_TRUE(theirs.has_value());
  CapturedStderr err;
  EXPECT_EQ(store::decrypt_content(*theirs, key_), text);
  EXPECT_TRUE(err.lines().empty());
}

TEST_F(PythonCryptoTest, TamperedEnvelopeGivesNoPlaintext) {
  auto sealed = python("seal", key_hex(), "secret words");
  ASSERT_TRUE(sealed.has_value());
  auto payload = support::base64_decode(std::string_view(*sealed).substr(6));
  ASSERT_TRUE(payload.has_value());
  for (std::size_t at : {std::size_t{3}, std::size_t{14}, payload->size() - 1}) {  // nonce, ciphertext, tag
    SCOPED_TRACE(at);
    support::ByteBuffer changed = *payload;
    changed[at] ^= 0x01;
    const std::string tampered = envelope_of(changed);
    CapturedStderr err;
    const std::string back = store::decrypt_content(tampered, key_);
    EXPECT_EQ(back, tampered);
    EXPECT_EQ(back.find("secret"), std::string::npos);
    EXPECT_EQ(err.lines(),
              std::vector<std::string>{"[encryption] WARNING: Decryption failed (wrong key or corrupted data)"});
    EXPECT_FALSE(python("open", key_hex(), tampered).has_value());
  }
}

}  // namespace
