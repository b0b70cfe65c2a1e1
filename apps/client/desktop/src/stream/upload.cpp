#include "kestrin/stream/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "kestrin/stream/line_reader.hpp"
#include "platform/child_process.hpp"
#include "stream_log.hpp"
#include "support/ascii.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace kestrin {

namespace json = support::json;

namespace {

using stream_detail::log_out;

std::filesystem::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
  return std::filesystem::temp_directory_path();
}

// A new file only the owner may read, removed when this goes out of scope.
class TempFile {
 public:
  static std::expected<TempFile, std::string> create(std::string_view content) {
    TempFile f;
    f.path_ = (temp_dir() / ("upload_" + support::Uuid::v4().to_string())).string();
    const int fd = ::open(f.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    f.created_ = true;
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const std::string e = std::strerror(errno);
        ::close(fd);
        return std::unexpected(e);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return f;
  }
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), created_(std::exchange(o.created_, false)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (created_) ::unlink(path_.c_str());
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  TempFile() = default;
  std::string path_;
  bool created_ = false;
};

struct Output {
  std::string out;
  std::string err;
};

// Runs the command without a shell through the platform's child runner and
// collects both output streams whole. `stop` is asked before the start and
// every few tens of milliseconds while the command runs; when it answers true
// the command's group is asked to end, killed after the grace time, and the
// failure is "cancelled".
std::expected<Output, std::string> run(const std::vector<std::string>& args, const UploadStop& stop) {
  platform::ChildOptions options;
  options.program = args.front();
  options.args.assign(args.begin() + 1, args.end());
  platform::RunOptions run_options;
  run_options.cancel = stop;
  run_options.cancel_poll = kUploadStopPoll;
  run_options.term_grace = kUploadTermGrace;
  auto result = platform::run_child(options, run_options);
  if (!result) return std::unexpected(result.error().reason);
  if (result->cancelled) return std::unexpected(std::string("cancelled"));
  return Output{std::move(result->out), std::move(result->err)};
}

}  // namespace

std::string upload_file_field(std::string_view path, std::string_view mime_type, std::string_view filename) {
  std::string quoted;
  for (char c : filename) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("file=@{};type={};filename=\"{}\"", path, mime_type, quoted);
}

std::vector<std::string> upload_curl_args(std::string_view address, std::string_view provider,
                                          std::string_view file_path, std::string_view mime_type,
                                          std::string_view original_filename,
                                          const std::optional<std::string>& header_path) {
  std::vector<std::string> args{"curl",
                                "-s",
                                "--connect-timeout",
                                std::to_string(kUploadConnectTimeout.count()),
                                "--speed-limit",
                                "1",
                                "--speed-time",
                                std::to_string(kUploadStallTime.count()),
                                "-X",
                                "POST",
                                "--form-string",
                                fmt::format("provider={}", provider),
                                "-F",
                                upload_file_field(file_path, mime_type, original_filename)};
  if (header_path) {
    args.emplace_back("-H");
    args.push_back("@" + *header_path);
  }
  args.insert(args.end(), {"-w", "\n%{http_code}", "--", std::string(address)});
  return args;
}

unsigned parse_upload_status(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return 0;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v > 65535 ? 0 : v;
}

std::expected<UploadResult, std::string> upload_attachment_file(std::string_view bytes, std::string_view base,
                                                                std::string_view original_filename,
                                                                std::string_view mime_type, std::string_view provider,
                                                                const std::optional<std::string>& auth_token,
                                                                const UploadStop& stop) {
  std::string address(base);
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += "/upload";
  log_out("[streamer:upload] POST {} (provider={}, file={}, size={} bytes, mime={})", address, provider,
          original_filename, bytes.size(), mime_type);
  // A line break in the type would end the field's options early.
  if (mime_type.find_first_of("\r\n;\"") != std::string_view::npos)
    return std::unexpected(fmt::format("Failed to run curl: invalid MIME type {}", mime_type));

  auto file = TempFile::create(bytes);
  if (!file) return std::unexpected(fmt::format("Failed to write temp file: {}", file.error()));
  std::optional<TempFile> header_file;
  if (auth_token) {
    if (auth_token->find_first_of("\r\n") != std::string::npos)
      return std::unexpected(std::string("Failed to run curl: the sign-in token holds a line break"));
    auto h = TempFile::create("Authorization: Bearer " + *auth_token + "\n");
    if (!h) return std::unexpected(fmt::format("Failed to write temp file: {}", h.error()));
    header_file.emplace(std::move(*h));
  }
  const auto args = upload_curl_args(address, provider, file->path(), mime_type, original_filename,
                                     header_file ? std::optional<std::string>(header_file->path()) : std::nullopt);
  log_out("[streamer:upload]   Running curl...");
  auto output = run(args, stop);
  if (!output) return std::unexpected(fmt::format("Failed to run curl: {}", output.error()));
  const std::string out = support::utf8::lossy(output->out);
  const std::string err = support::utf8::lossy(output->err);
  if (!err.empty()) log_out("[streamer:upload]   curl stderr: {}", err);

  const std::string_view trimmed = support::ascii::trim(out);
  std::string_view status_text = trimmed;
  std::string_view body;
  if (const auto nl = trimmed.rfind('\n'); nl != std::string_view::npos) {
    status_text = support::ascii::trim(trimmed.substr(nl + 1));
    body = support::ascii::trim(trimmed.substr(0, nl));
  }
  const unsigned status = parse_upload_status(status_text);
  log_out("[streamer:upload]   Response: status={}, body={}", status, body);
  if (status < 200 || status > 299) return std::unexpected(fmt::format("Upload failed with HTTP {}: {}", status, body));

  auto parsed = json::parse(body);
  if (!parsed)
    return std::unexpected(
        fmt::format("Failed to parse upload response: {} (body: {})", parsed.error().display(), body));
  const std::string compact = json::to_string(*parsed);
  log_out("[streamer:upload]   Parsed response: {}", compact);
  const json::Value* ref = nullptr;
  if (parsed->is_object())
    for (const char* key : {"providerRef", "uploadId", "id"})
      if ((ref = parsed->find(key)) != nullptr) break;
  if (ref == nullptr || !ref->is_string())
    return std::unexpected(fmt::format("Upload response missing providerRef/uploadId/id: {}", compact));
  UploadResult result{*ref->if_string(), std::nullopt};
  if (const auto* e = parsed->find("expiresAt"); e != nullptr && e->is_string()) result.expires_at = *e->if_string();
  log_out("[streamer:upload]   Success: ref={}, expires={}", result.provider_ref,
          result.expires_at ? fmt::format("Some(\"{}\")", *result.expires_at) : "None");
  return result;
}

}  // namespace kestrin
