#pragma once
// The update facility: one manifest on the update server names the newest
// version and, per target, its archive and the archive's minisign signature.
// An archive is downloaded to a private file, checked against the public key
// built into the program, unpacked into a new folder beside the installed
// one and swapped in at once; the old folder is then removed.
//
// Manifest (JSON):
//   {"version": "1.4.0", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…/kestrin.tar.gz",
//                                   "signature": "<Base64 of the .minisig text>"}}}
//
// Addresses are HTTPS, or plain HTTP to a loopback host (a local test
// server); redirects are followed to HTTPS only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kestrin/runtime/url.hpp"

namespace kestrin::updater {

inline constexpr std::string_view kTarget = "linux-x86_64";
inline constexpr std::uint64_t kMaxManifestBytes = 1u << 20;
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{1} << 30;
// What an archive may unpack to, in bytes and entries.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kMaxEntries = 100000;

struct UpdaterConfig {
  std::string endpoint;     // the manifest's address
  std::string pubkey;       // Base64 of the minisign public key text; empty: no update can be installed
  Version current_version;  // this program's
  std::string target{kTarget};
  std::filesystem::path install_dir;  // the folder the update replaces
};

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the .minisig text
};

// Called for every piece of the download: its length, and the response's
// length when it gave one.
using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> content_length)>;

class Updater {
 public:
  // Fails when the manifest's address is not one the updater may use.
  static std::expected<Updater, std::string> build(UpdaterConfig config);

  // The newer version the manifest offers for this target, or none.
  [[nodiscard]] std::expected<std::optional<Update>, std::string> check() const;

  // Downloads, verifies and installs; nothing is changed on any failure.
  [[nodiscard]] std::expected<void, std::string> download_and_install(const Update& update,
                                                                      const ChunkCallback& on_chunk) const;

  [[nodiscard]] const UpdaterConfig& config() const { return config_; }

 private:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  UpdaterConfig config_;
};

// Whether `candidate` is a newer version than `current` (semantic version order).
bool is_newer(const Version& candidate, const Version& current);

// Unpacks a tar archive (optionally compressed) into the empty folder `into`.
// An entry with an absolute path, a ".." part, a link that leads out of the
// folder, or anything but files, folders and links refuses the whole archive.
std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& into);

}  // namespace kestrin::updater
