// The content key of this machine: SHA-256 over a fixed label followed by a
// device seed, derived again at every start and kept in memory only, so the
// same machine always gets the same key and another machine another one.
//
// Device seed, in order:
//   1. the IOPlatformUUID values that the I/O registry command prints;
//   2. when that gives nothing, the machine's identity (on Linux the machine
//      id);
//   3. when still nothing, HOSTNAME (else COMPUTERNAME) then USER (else
//      USERNAME), and when still nothing HOME (else USERPROFILE);
//   4. the bundle identifier.
// The seed is never stored or printed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_identity.hpp"
#include "platform/ioreg.hpp"
#include "store/crypto/content_key.hpp"

namespace kestrin {

inline constexpr std::string_view kBundleIdentifier = "com.kestrin.desktop";

// The setting that replaces the built-in label. Its default is the label
// every earlier build used; another value gives another key, and content
// stored under the old key can no longer be read.
inline constexpr std::string_view kContentKeyLabelVariable = "KESTRIN_CONTENT_KEY_LABEL";

// Reads one environment variable as raw bytes; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The environment of this process.
EnvLookup process_environment();

// The label: the setting when it is set and not empty, else the built-in
// 28-byte default.
std::string content_key_label(const EnvLookup& env);

// The property values of every output line of `ioreg -rd1 -c
// IOPlatformExpertDevice` that mentions "IOPlatformUUID": the text after the
// third double quote up to the fourth (or the end of the line), in output
// order. Invalid UTF-8 becomes U+FFFD; a carriage return before a line feed
// is dropped.
std::vector<std::string> ioreg_platform_uuids(std::string_view output);

struct DeviceSeedSources {
  platform::IoregCommand& ioreg;
  const platform::DeviceIdentity& identity;
  EnvLookup env;
};

// Builds the seed; writes the "[encryption]" warning when nothing but the
// bundle identifier could be found.
std::string device_seed(DeviceSeedSources& sources);

// SHA-256 over `label` immediately followed by `seed`.
store::ContentKeyBytes content_key_from_seed(std::string_view label, std::string_view seed);

// Derives the key from `sources` and puts it into `slot` (kept only if the
// slot is still empty). Never fails.
void derive_content_key(store::ContentKey& slot, DeviceSeedSources& sources);

// The start-up step: this machine's sources and this process's cell.
void derive_content_key();

}  // namespace kestrin
