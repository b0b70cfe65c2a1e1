#include "kestrin/stream/upload.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "kestrin/stream/line_reader.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"
#include "stream_log.hpp"
#include "support/utf8.hpp"
#include "support/fd.hpp"

extern char** environ;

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

// Asks the child to end, kills it when it has not within the grace time, and
// reaps it either way.
void end_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + kUploadTermGrace;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Runs the command without a shell and collects both output streams whole.
// `stop` is asked before the start and every few tens of milliseconds while
// the command runs; when it answers true the command is ended and the
// failure is "cancelled".
std::expected<Output, std::string> run(const std::vector<std::string>& args, const UploadStop& stop) {
  auto stopped = [&] { return stop && stop(); };
  if (stopped()) return std::unexpected(std::string("cancelled"));
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const std::string e = std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(e);
  }
  support::UniqueFd out_read(out[0]);
  support::UniqueFd err_read(err[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));

  Output result;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buf[8192];
  while (open_fds > 0) {
    if (stopped()) {
      end_child(pid);
      return std::unexpected(std::string("cancelled"));
    }
    const int ready = ::poll(fds, 2, static_cast<int>(kUploadStopPoll.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  out_read.reset();
  err_read.reset();
  // Both streams are closed; curl is ending or has ended. It is still reaped
  // under the same watch, so a stop cannot be lost here either.
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (stopped()) {
      end_child(pid);
      return std::unexpected(std::string("cancelled"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return result;
}

std::string_view trim_ascii(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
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
  const auto args =
      upload_curl_args(address, provider, file->path(), mime_type, original_filename,
                       header_file ? std::optional<std::string>(header_file->path()) : std::nullopt);
  log_out("[streamer:upload]   Running curl...");
  auto output = run(args, stop);
  if (!output) return std::unexpected(fmt::format("Failed to run curl: {}", output.error()));
  const std::string out = support::utf8::lossy(output->out);
  const std::string err = support::utf8::lossy(output->err);
  if (!err.empty()) log_out("[streamer:upload]   curl stderr: {}", err);

  const std::string_view trimmed = trim_ascii(out);
  std::string_view status_text = trimmed;
  std::string_view body;
  if (const auto nl = trimmed.rfind('\n'); nl != std::string_view::npos) {
    status_text = trim_ascii(trimmed.substr(nl + 1));
    body = trim_ascii(trimmed.substr(0, nl));
  }
  const unsigned status = parse_upload_status(status_text);
  log_out("[streamer:upload]   Response: status={}, body={}", status, body);
  if (status < 200 || status > 299) return std::unexpected(fmt::format("Upload failed with HTTP {}: {}", status, body));

  auto parsed = json::parse(body);
  if (!parsed)
    return std::unexpected(fmt::format("Failed to parse upload response: {} (body: {})", parsed.error().display(), body));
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
