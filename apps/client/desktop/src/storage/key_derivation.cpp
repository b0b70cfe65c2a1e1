#include "kestrin/storage/key_derivation.hpp"

#include <algorithm>
#include <cstdlib>

#include "store/log.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace {

// Fixed once: changing it changes every machine's key.
constexpr std::string_view kDefaultLabel = "kestrin-content-key-label-v1";
static_assert(kDefaultLabel.size() == 28);

// A variable counts only when it is set and holds UTF-8; an empty value
// counts (and adds nothing).
std::optional<std::string> usable(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || !support::utf8::is_valid(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> either(const EnvLookup& env, const std::string& first, const std::string& second) {
  if (auto v = usable(env, first)) return v;
  return usable(env, second);
}

}  // namespace

EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string content_key_label(const EnvLookup& env) {
  auto v = env(std::string(kContentKeyLabelVariable));
  if (v && !v->empty()) return *v;
  return std::string(kDefaultLabel);
}

std::vector<std::string> ioreg_platform_uuids(std::string_view output) {
  const std::string text = support::utf8::lossy(output);
  std::vector<std::string> values;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(lf + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    // The fourth field between double quotes: the property's quoted value.
    std::size_t start = 0;
    bool found = true;
    for (int quote = 0; quote < 3; ++quote) {
      const std::size_t q = line.find('"', start);
      if (q == std::string_view::npos) {
        found = false;
        break;
      }
      start = q + 1;
    }
    if (!found) continue;
    const std::size_t end = line.find('"', start);
    values.emplace_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  return values;
}

std::string device_seed(DeviceSeedSources& sources) {
  std::string seed;
  if (auto out = sources.ioreg.run({"-rd1", "-c", "IOPlatformExpertDevice"})) {
    for (const std::string& v : ioreg_platform_uuids(*out)) seed += v;
  }
  if (seed.empty()) {
    if (auto id = sources.identity.device_id()) seed += *id;
  }
  if (seed.empty()) {
    if (auto host = either(sources.env, "HOSTNAME", "COMPUTERNAME")) seed += *host;
    if (auto user = either(sources.env, "USER", "USERNAME")) seed += *user;
    if (seed.empty()) {
      if (auto home = either(sources.env, "HOME", "USERPROFILE")) seed += *home;
    }
  }
  const bool device_specific = !seed.empty();
  seed += kBundleIdentifier;
  if (!device_specific) {
    support::log::write(store::channel::encryption,
                        "WARNING: Could not obtain device-specific seed. Encryption key will not be device-unique.");
  }
  return seed;
}

store::ContentKeyBytes content_key_from_seed(std::string_view label, std::string_view seed) {
  std::string message;
  message.reserve(label.size() + seed.size());
  message += label;
  message += seed;
  const support::Sha256Digest digest = support::sha256(message);
  store::ContentKeyBytes key;
  std::copy(digest.begin(), digest.end(), key.begin());
  return key;
}

void derive_content_key(store::ContentKey& slot, DeviceSeedSources& sources) {
  const std::string seed = device_seed(sources);
  slot.set(content_key_from_seed(content_key_label(sources.env), seed));
}

void derive_content_key() {
  platform::LinuxIoregCommand ioreg;
  platform::MachineIdIdentity identity;
  DeviceSeedSources sources{ioreg, identity, process_environment()};
  derive_content_key(store::content_key(), sources);
}

}  // namespace kestrin
