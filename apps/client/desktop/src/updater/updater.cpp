#include "kestrin/updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrin/runtime/http.hpp"
#include "kestrin/stream/http.hpp"
#include "kestrin/updater/minisign.hpp"
#include "support/crypto.hpp"
#include "support/fd.hpp"
#include "support/json.hpp"

namespace kestrin::updater {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

// --- versions ---------------------------------------------------------------------

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Pre-release identifiers compared as semantic versioning orders them.
int compare_pre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release is above its pre-releases
  if (b.empty()) return -1;
  while (!a.empty() && !b.empty()) {
    const auto da = a.find('.'), db = b.find('.');
    const std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    if (ia != ib) {
      const bool na = all_digits(ia), nb = all_digits(ib);
      if (na && nb) {
        if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
        return ia < ib ? -1 : 1;
      }
      if (na != nb) return na ? -1 : 1;
      return ia < ib ? -1 : 1;
    }
    a = da == std::string_view::npos ? std::string_view{} : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view{} : b.substr(db + 1);
  }
  if (a.empty() == b.empty()) return 0;
  return a.empty() ? -1 : 1;
}

// --- HTTP ---------------------------------------------------------------------------

struct Sink {
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  std::string* text = nullptr;  // the body in memory, or
  int fd = -1;                  // written to this file
  bool write_failed = false;
  CURL* curl = nullptr;
  const ChunkCallback* on_chunk = nullptr;
};

extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->received + n > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->received += n;
  if (sink->text != nullptr) {
    sink->text->append(data, n);
  } else {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(sink->fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        sink->write_failed = true;
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  if (sink->on_chunk != nullptr && *sink->on_chunk) {
    curl_off_t length = -1;
    std::optional<std::uint64_t> total;
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      total = static_cast<std::uint64_t>(length);
    (*sink->on_chunk)(n, total);
  }
  return n;
}

std::expected<void, std::string> get(const std::string& url, Sink& sink) {
  if (auto ok = check_service_base(url); !ok) return std::unexpected(ok.error().display());
  auto request = HttpRequest::create(url);
  if (!request) return std::unexpected(request.error().display());
  // A redirect never leaves HTTPS: the loopback exception is for the first address only.
  request->follow_redirects(5)
      .connect_timeout(std::chrono::seconds(30))
      // A server that stops sending ends the download instead of holding it forever.
      .stall_limit(std::chrono::seconds(60))
      .user_agent("kestrin-updater")
      .on_body(on_body, &sink);
  auto handle = request->prepare();
  if (!handle) return std::unexpected(handle.error().display());
  sink.curl = *handle;
  const auto status = request->perform();
  if (sink.too_large) return std::unexpected(fmt::format("the response is larger than {} bytes", sink.limit));
  if (sink.write_failed)
    return std::unexpected(fmt::format("the download could not be stored: {}", std::strerror(errno)));
  if (!status) return std::unexpected(status.error().display());
  if (*status < 200 || *status >= 300)
    return std::unexpected(fmt::format("the server answered {}", status_text(*status)));
  return {};
}

// --- the manifest -----------------------------------------------------------------------

const json::Value* member(const json::Value& object, std::string_view key) {
  const auto* o = object.if_object();
  if (o == nullptr) return nullptr;
  for (const auto& [k, v] : *o)
    if (k == key) return &v;
  return nullptr;
}

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr || v->if_string() == nullptr) return std::nullopt;
  return std::string(*v->if_string());
}

// The signature as the manifest carries it: Base64 of the .minisig text, or the text itself.
std::string signature_text(const std::string& value) {
  if (value.starts_with("untrusted comment:")) return value;
  auto decoded = support::base64_decode(value);
  if (!decoded) return value;
  return std::string(decoded->begin(), decoded->end());
}

// --- unpacking ----------------------------------------------------------------------------

// The entry's path as parts below the folder, or none when it may not be unpacked.
std::optional<std::vector<std::string>> safe_parts(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Whether a link at `parts` pointing to `target` stays inside the folder.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> at(parts.begin(), parts.end() - 1);  // the link's own folder
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

struct ArchiveReader {
  struct archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct DiskWriter {
  struct archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

// Why libarchive failed. Some failures (a gzip stream cut inside its header,
// say) leave the library's text unset, and a null text must not reach fmt.
std::string archive_reason(struct archive* a) {
  if (const char* text = archive_error_string(a)) return text;
  if (const int code = archive_errno(a); code > 0) return std::error_code(code, std::generic_category()).message();
  return "no reason given";
}

// A private file or folder name beside `dir`, for staging.
fs::path staging_name(const fs::path& dir, std::string_view kind) {
  return dir.parent_path() / fmt::format(".{}.{}-XXXXXX", dir.filename().string(), kind);
}

}  // namespace

bool is_newer(const Version& candidate, const Version& current) {
  if (candidate.major != current.major) return candidate.major > current.major;
  if (candidate.minor != current.minor) return candidate.minor > current.minor;
  if (candidate.patch != current.patch) return candidate.patch > current.patch;
  return compare_pre(candidate.pre, current.pre) > 0;
}

std::expected<void, std::string> unpack_archive(const fs::path& archive_path, const fs::path& into) {
  ArchiveReader reader;
  archive_read_support_filter_all(reader.a);
  archive_read_support_format_tar(reader.a);
  archive_read_support_format_gnutar(reader.a);
  if (archive_read_open_filename(reader.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected(fmt::format("the archive cannot be opened: {}", archive_reason(reader.a)));
  DiskWriter writer;
  // Owners are not restored and set-id bits are dropped; nothing is written
  // through a link already unpacked, nor through "..".
  archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                               ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::uint64_t entries = 0, bytes = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return std::unexpected(fmt::format("the archive is damaged: {}", archive_reason(reader.a)));
    if (++entries > kMaxEntries)
      return std::unexpected(fmt::format("the archive holds more than {} entries", kMaxEntries));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const auto parts = safe_parts(name);
    if (!parts) return std::unexpected(fmt::format("the archive entry '{}' lies outside the install folder", name));
    if (parts->empty()) continue;  // the archive's own top folder "./"
    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      const auto target = safe_parts(hardlink);
      if (!target || target->empty())
        return std::unexpected(fmt::format("the archive entry '{}' links outside the install folder", name));
      archive_entry_set_hardlink(entry, (into / join(*target)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*parts, target))
        return std::unexpected(fmt::format("the archive entry '{}' links outside the install folder", name));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(fmt::format("the archive entry '{}' is not a file, a folder or a link", name));
    }
    bytes += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if (bytes > kMaxUnpackedBytes)
      return std::unexpected(fmt::format("the archive unpacks to more than {} bytes", kMaxUnpackedBytes));
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (into / join(*parts)).c_str());
    if (archive_write_header(writer.a, entry) != ARCHIVE_OK)
      return std::unexpected(
          fmt::format("the archive entry '{}' cannot be written: {}", name, archive_reason(writer.a)));
    if (type == AE_IFREG && hardlink == nullptr && archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(reader.a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK)
          return std::unexpected(fmt::format("the archive is damaged: {}", archive_reason(reader.a)));
        if (archive_write_data_block(writer.a, block, size, offset) != ARCHIVE_OK)
          return std::unexpected(
              fmt::format("the archive entry '{}' cannot be written: {}", name, archive_reason(writer.a)));
      }
    }
    if (archive_write_finish_entry(writer.a) != ARCHIVE_OK)
      return std::unexpected(
          fmt::format("the archive entry '{}' cannot be written: {}", name, archive_reason(writer.a)));
  }
  if (archive_write_close(writer.a) != ARCHIVE_OK)
    return std::unexpected(fmt::format("the archive cannot be finished: {}", archive_reason(writer.a)));
  return {};
}

std::expected<Updater, std::string> Updater::build(UpdaterConfig config) {
  if (config.endpoint.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  if (auto ok = check_service_base(config.endpoint); !ok) return std::unexpected(ok.error().display());
  return Updater(std::move(config));
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  std::string body;
  Sink sink;
  sink.limit = kMaxManifestBytes;
  sink.text = &body;
  if (auto ok = get(config_.endpoint, sink); !ok) return std::unexpected(ok.error());
  auto manifest = json::parse(body);
  if (!manifest || manifest->if_object() == nullptr)
    return std::unexpected(std::string("the update manifest is not a JSON object"));
  const auto version_text = text_member(*manifest, "version");
  if (!version_text) return std::unexpected(std::string("the update manifest names no version"));
  std::string_view v = *version_text;
  if (v.starts_with('v')) v.remove_prefix(1);
  const auto version = parse_semver(v);
  if (!version)
    return std::unexpected(fmt::format("the update manifest's version {} is not a semantic version", *version_text));
  if (!is_newer(*version, config_.current_version)) return std::optional<Update>{};
  const json::Value* platforms = member(*manifest, "platforms");
  const json::Value* platform = platforms ? member(*platforms, config_.target) : nullptr;
  if (platform == nullptr)
    return std::unexpected(fmt::format("the update manifest has no entry for {}", config_.target));
  auto url = text_member(*platform, "url");
  auto signature = text_member(*platform, "signature");
  if (!url || !signature)
    return std::unexpected(fmt::format("the update manifest's {} entry lacks its url or signature", config_.target));
  Update update;
  update.version = std::string(v);
  update.notes = text_member(*manifest, "notes");
  update.url = std::move(*url);
  update.signature = signature_text(*signature);
  return std::optional<Update>(std::move(update));
}

std::expected<void, std::string> Updater::download_and_install(const Update& update,
                                                               const ChunkCallback& on_chunk) const {
  // Refused before anything is fetched: without the key no archive can be trusted.
  if (config_.pubkey.empty())
    return std::unexpected(std::string("this build carries no update key, so no update can be verified or installed"));
  auto key_text = support::base64_decode(config_.pubkey);
  const auto key =
      minisign::parse_public_key(key_text ? std::string(key_text->begin(), key_text->end()) : config_.pubkey);
  if (!key) return std::unexpected(key.error());
  const auto signature = minisign::parse_signature(update.signature);
  if (!signature) return std::unexpected(signature.error());
  if (auto ok = check_service_base(update.url); !ok) return std::unexpected(ok.error().display());

  const fs::path install = config_.install_dir;
  if (install.empty() || !install.has_filename()) return std::unexpected(std::string("the install folder is unknown"));

  // The download: a private file beside the install folder, removed at the end.
  std::string download_name = staging_name(install, "download").string();
  support::UniqueFd fd(::mkostemp(download_name.data(), O_CLOEXEC));
  if (!fd)
    return std::unexpected(
        fmt::format("no file for the download beside {}: {}", install.string(), std::strerror(errno)));
  struct Remove {
    fs::path path;
    bool folder = false;
    ~Remove() {
      std::error_code ec;
      if (folder) fs::remove_all(path, ec);
      else fs::remove(path, ec);
    }
  } remove_download{download_name};
  Sink sink;
  sink.limit = kMaxArchiveBytes;
  sink.fd = fd.get();
  sink.on_chunk = &on_chunk;
  if (auto ok = get(update.url, sink); !ok) return std::unexpected("the download failed: " + ok.error());
  if (::fsync(fd.get()) != 0)
    return std::unexpected(fmt::format("the download could not be stored: {}", std::strerror(errno)));
  fd.reset();

  if (auto ok = minisign::verify_file(*key, *signature, download_name); !ok) return std::unexpected(ok.error());

  std::string staging_text = staging_name(install, "new").string();
  if (::mkdtemp(staging_text.data()) == nullptr)
    return std::unexpected(
        fmt::format("no folder for the new version beside {}: {}", install.string(), std::strerror(errno)));
  Remove remove_staging{staging_text, true};
  if (auto ok = unpack_archive(download_name, staging_text); !ok) return std::unexpected(ok.error());
  ::chmod(staging_text.c_str(), 0755);
  // Both folders swap names in one step: the program is never half replaced.
  if (::renameat2(AT_FDCWD, staging_text.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected(
        fmt::format("the new version could not replace {}: {}", install.string(), std::strerror(errno)));
  // The staging name now holds the old version, which the guard removes.
  return {};
}

}  // namespace kestrin::updater
