#include "documents/temp_copy.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/runtime_dir.hpp"
#include "support/fd.hpp"
#include "support/utf8.hpp"

namespace pellix::documents {
namespace {

ExtractionError copy_error(std::string_view reason) {
  return ExtractionError{ExtractionError::Kind::PlatformError, fmt::format("Failed to copy file to temp: {}", reason)};
}
std::string errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace

TempCopy::TempCopy(TempCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

TempCopy::~TempCopy() {
  // Removal failures are ignored: the folder is private and the next
  // failure to remove has no one to report to.
  if (!file_.empty()) ::unlink(file_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
}

std::error_code TempCopy::remove() {
  std::error_code error;
  if (!file_.empty() && ::unlink(file_.c_str()) != 0) error = std::error_code(errno, std::generic_category());
  file_.clear();
  if (!folder_.empty() && ::rmdir(folder_.c_str()) != 0 && !error)
    error = std::error_code(errno, std::generic_category());
  folder_.clear();
  return error;
}

std::expected<TempCopy, ExtractionError> copy_to_temp(const std::filesystem::path& path, const Limits& limits,
                                                      const Deadline& deadline) {
  std::string name = path.filename().string();
  if (name.empty() || !support::utf8::is_valid(name)) name = "document";
  name = "pellix_extract_" + name;
  if (name.size() > NAME_MAX) name = "pellix_extract_document";

  support::UniqueFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!source) return std::unexpected(copy_error(errno_text(errno)));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return std::unexpected(copy_error(errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(copy_error("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > limits.max_document_bytes)
    return std::unexpected(
        copy_error(fmt::format("file is larger than the limit of {} bytes", limits.max_document_bytes)));

  auto runtime = platform::private_runtime_dir("pellix");
  if (!runtime) return std::unexpected(copy_error(runtime.error().message()));
  std::string folder_template = (*runtime / "extract-XXXXXX").string();
  if (!::mkdtemp(folder_template.data())) return std::unexpected(copy_error(errno_text(errno)));
  TempCopy copy(folder_template, std::filesystem::path(folder_template) / name);

  support::UniqueFd target(::open(copy.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target) return std::unexpected(copy_error(errno_text(errno)));
  std::vector<char> buffer(256 * 1024);
  std::uint64_t copied = 0;
  while (true) {
    if (deadline.expired()) return std::unexpected(copy_error(deadline.message()));
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(copy_error(errno_text(errno)));
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // The file may grow while it is copied.
    if (copied > limits.max_document_bytes)
      return std::unexpected(
          copy_error(fmt::format("file is larger than the limit of {} bytes", limits.max_document_bytes)));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(target.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(copy_error(errno_text(errno)));
      }
      done += w;
    }
  }
  if (const int rc = target.close(); rc != 0) return std::unexpected(copy_error(errno_text(rc)));
  return copy;
}

}  // namespace pellix::documents
