// The device seed and the content key: the I/O registry output parser on
// fixture text, the order of the fallbacks, the label setting, and the key of
// this machine.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "kestrin/storage/key_derivation.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

namespace {

using platform::PlatformError;

// Captures what is written to standard error while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : sink_(std::make_shared<support::log::MemorySink>()), scope_(support::log::Stream::err, sink_) {}
  [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  std::shared_ptr<support::log::MemorySink> sink_;
  support::log::ScopedSink scope_;
};

constexpr std::string_view kFixtureUuid = "5E0B7C2A-91D4-4F6B-8A3E-2C7D90F1B864";

std::string fixture() {
  std::ifstream in(std::filesystem::path(KESTRIN_FIXTURES_DIR) / "ioreg" / "platform_expert_device.txt",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(IoregParserTest, FixtureOutput) {
  const std::string out = fixture();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(kestrin::ioreg_platform_uuids(out), std::vector<std::string>{std::string(kFixtureUuid)});
}

TEST(IoregParserTest, LineRules) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string output;
    V expected;
  };
  const Case cases[] = {
      {"two matching lines, in order", "  \"IOPlatformUUID\" = \"A\"\n  \"IOPlatformUUID\" = \"B\"\n", V{"A", "B"}},
      {"last line without line feed", "x\n  \"IOPlatformUUID\" = \"C\"", V{"C"}},
      {"fewer than three quotes", "  \"IOPlatformUUID\" = C\n", V{}},
      {"no closing quote: to the end, CR dropped", "  \"IOPlatformUUID\" = \"D-1\r\n", V{"D-1"}},
      {"closing quote: CR inside the line stays outside", "  \"IOPlatformUUID\" = \"E\"\r\n", V{"E"}},
      {"empty value", "  \"IOPlatformUUID\" = \"\"\n", V{""}},
      {"case matters", "  \"ioplatformuuid\" = \"F\"\n", V{}},
      {"truncated sequence", "\"IOPlatformUUID\" = \"G\xF0\x9F\x98\"", V{"G\xEF\xBF\xBD"}},
      {"overlong form", "\"IOPlatformUUID\" = \"\xC0\x80\"", V{"\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"surrogate", "\"IOPlatformUUID\" = \"\xED\xA0\x80\"", V{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"valid multibyte kept", "\"IOPlatformUUID\" = \"\xE2\x9C\x93\"", V{"\xE2\x9C\x93"}},
      {"nothing", "", V{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kestrin::ioreg_platform_uuids(c.output), c.expected) << c.name;
  }
}

// An environment that answers from a table and remembers what was asked.
class FakeEnv {
 public:
  explicit FakeEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  kestrin::EnvLookup lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      asked_.push_back(name);
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
  }
  [[nodiscard]] const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::map<std::string, std::string> vars_;
  std::vector<std::string> asked_;
};

using Expected = std::expected<std::string, PlatformError>;
const Expected kUnavailable = std::unexpected(PlatformError::unavailable);

TEST(DeviceSeedTest, SourcesInOrder) {
  using Vars = std::map<std::string, std::string>;
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    Expected ioreg;
    Expected identity;
    Vars env;
    std::string seed;
    Names asked;
  };
  const std::string machine = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  // Named, not a temporary: GCC 12 takes `std::string(...) + "..."` here for a
  // copy past the string's inline buffer (-Warray-bounds), which it is not.
  const std::string registry(kFixtureUuid);
  const Vars everything{{"HOSTNAME", "host"}, {"USER", "ann"}, {"HOME", "/home/ann"}};
  const Case cases[] = {
      {"registry wins", fixture(), machine, everything, registry + "com.kestrin.desktop", Names{}},
      {"machine id when no registry", kUnavailable, machine, everything, machine + "com.kestrin.desktop", Names{}},
      {"registry without the property", std::string("{\n}\n"), machine, everything, machine + "com.kestrin.desktop",
       Names{}},
      {"host then user", kUnavailable, kUnavailable, everything, "hostanncom.kestrin.desktop",
       Names{"HOSTNAME", "USER"}},
      {"user alone, home not read", kUnavailable, kUnavailable, Vars{{"USER", "ann"}, {"HOME", "/home/ann"}},
       "anncom.kestrin.desktop", Names{"HOSTNAME", "COMPUTERNAME", "USER"}},
      {"second names", kUnavailable, kUnavailable, Vars{{"COMPUTERNAME", "pc"}, {"USERNAME", "bob"}},
       "pcbobcom.kestrin.desktop", Names{"HOSTNAME", "COMPUTERNAME", "USER", "USERNAME"}},
      {"host not UTF-8", kUnavailable, kUnavailable, Vars{{"HOSTNAME", "h\xFF"}, {"COMPUTERNAME", "pc"}},
       "pccom.kestrin.desktop", Names{"HOSTNAME", "COMPUTERNAME", "USER", "USERNAME"}},
      {"empty host counts", kUnavailable, kUnavailable, Vars{{"HOSTNAME", ""}, {"COMPUTERNAME", "pc"}, {"USER", "ann"}},
       "anncom.kestrin.desktop", Names{"HOSTNAME", "USER"}},
      {"home alone", kUnavailable, kUnavailable, Vars{{"HOME", "/home/ann"}}, "/home/anncom.kestrin.desktop",
       Names{"HOSTNAME", "COMPUTERNAME", "USER", "USERNAME", "HOME"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeIoregCommand ioreg(c.ioreg);
    platform::FakeDeviceIdentity identity(c.identity);
    FakeEnv env(c.env);
    kestrin::DeviceSeedSources sources{ioreg, identity, env.lookup()};
    CapturedStderr err;
    EXPECT_EQ(kestrin::device_seed(sources), c.seed);
    EXPECT_EQ(env.asked(), c.asked);
    EXPECT_TRUE(err.lines().empty());
    ASSERT_EQ(ioreg.calls().size(), 1u);
    EXPECT_EQ(ioreg.calls()[0], (std::vector<std::string>{"-rd1", "-c", "IOPlatformExpertDevice"}));
  }
}

TEST(DeviceSeedTest, NothingDeviceSpecificIsSaidAndTheKeyIsStillMade) {
  platform::FakeIoregCommand ioreg(kUnavailable);
  platform::FakeDeviceIdentity identity(std::unexpected(PlatformError::failed));
  FakeEnv env({});
  kestrin::DeviceSeedSources sources{ioreg, identity, env.lookup()};
  CapturedStderr err;
  store::ContentKey slot;
  kestrin::derive_content_key(slot, sources);
  EXPECT_EQ(err.lines(), std::vector<std::string>{"[encryption] WARNING: Could not obtain device-specific seed. "
                                                  "Encryption key will not be device-unique."});
  EXPECT_EQ(slot.get(), kestrin::content_key_from_seed("kestrin-content-key-label-v1", "com.kestrin.desktop"));
}

TEST(ContentKeyDerivationTest, SameMachineSameKeyAndTheLabelSetting) {
  auto derive = [](std::map<std::string, std::string> vars) {
    platform::FakeIoregCommand ioreg(kUnavailable);
    platform::FakeDeviceIdentity identity(std::string("3d1219c7c4c5404aaa1f6d2a48adfda4"));
    FakeEnv env(std::move(vars));
    kestrin::DeviceSeedSources sources{ioreg, identity, env.lookup()};
    store::ContentKey slot;
    kestrin::derive_content_key(slot, sources);
    return *slot.get();
  };
  const auto first = derive({{"HOSTNAME", "a"}, {"USER", "x"}});
  EXPECT_EQ(derive({{"HOSTNAME", "b"}, {"USER", "y"}}), first);
  EXPECT_EQ(derive({{"KESTRIN_CONTENT_KEY_LABEL", ""}}), first);
  EXPECT_EQ(derive({{"KESTRIN_CONTENT_KEY_LABEL", "kestrin-content-key-label-v1"}}), first);
  EXPECT_NE(derive({{"KESTRIN_CONTENT_KEY_LABEL", "another-label-of-28-bytes!!!"}}), first);

  // A slot already set keeps its key.
  platform::FakeIoregCommand ioreg(kUnavailable);
  platform::FakeDeviceIdentity identity(std::string("3d1219c7c4c5404aaa1f6d2a48adfda4"));
  FakeEnv env({});
  kestrin::DeviceSeedSources sources{ioreg, identity, env.lookup()};
  store::ContentKey slot;
  slot.set(store::ContentKeyBytes{});
  kestrin::derive_content_key(slot, sources);
  EXPECT_EQ(slot.get(), store::ContentKeyBytes{});
}

TEST(ContentKeyDerivationTest, ThisProcessOnThisMachine) {
  auto id = platform::MachineIdIdentity().device_id();
  if (!id) GTEST_SKIP() << "no usable /etc/machine-id here";
  if (std::getenv("KESTRIN_CONTENT_KEY_LABEL") != nullptr) GTEST_SKIP() << "label set in the environment";
  kestrin::derive_content_key();
  EXPECT_EQ(store::content_key().get(),
            kestrin::content_key_from_seed("kestrin-content-key-label-v1", *id + "com.kestrin.desktop"));
}

// The label is fixed for good: another one would make every stored envelope
// unreadable. The key is SHA-256 over label and seed, checked independently.
TEST(ContentKeyTest, KeyIsTheDigestOfTheFixedLabelAndTheSeed) {
  const std::string seed = "5E0B7C2A-91D4-4F6B-8A3E-2C7D90F1B864com.kestrin.desktop";
  const std::string label = kestrin::content_key_label([](const std::string&) { return std::nullopt; });
  EXPECT_EQ(label, "kestrin-content-key-label-v1");
  // Python's hashlib over the same bytes, passed as hex so no shell quoting is involved.
  const std::string cmd = fmt::format(
      "/usr/bin/python3 -c \"import hashlib,sys; "
      "sys.stdout.write(hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest())\" {}",
      support::to_hex(support::as_bytes(label + seed)));
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string expected;
  char buf[256];
  std::size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) expected.append(buf, got);
  ASSERT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(support::to_hex(kestrin::content_key_from_seed(label, seed)), expected);
}

}  // namespace
