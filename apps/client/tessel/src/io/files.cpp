#include "io/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <string>

#include "tessel/seams.hpp"

namespace tessel::io {

namespace fs = std::filesystem;

Result<void> UniqueFd::close() {
  if (const int err = support::UniqueFd::close(); err != 0) return std::unexpected(from_os_error(err));
  return {};
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<MappedFile> MappedFile::map(const fs::path& path, bool populate) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(from_os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(from_os_error(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a zero length (EINVAL), which is the failure we report.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd.get(), 0);
  if (data == MAP_FAILED) return std::unexpected(from_os_error(errno));
  return MappedFile(data, size);
}

bool exists(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::uint64_t> size_or_zero(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    return std::unexpected(from_os_error(errno));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> ensure_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) return {};
  // Create each missing level with the private mode.
  fs::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return std::unexpected(from_os_error(errno));
    }
  }
  return {};
}

Result<void> write_all(int fd, std::span<const std::byte> bytes, const fs::path& target) {
  if (const int injected = seams::check_file(seams::FileOp::Write, target); injected != 0) {
    return std::unexpected(from_os_error(injected));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_os_error(errno));
    }
    if (n == 0) return std::unexpected(io_error("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<fs::path> write_temp_beside(const fs::path& path, std::span<const std::span<const std::byte>> pieces) {
  std::string name = (path.parent_path() / fmt::format(".{}.XXXXXX", path.filename().string())).string();
  // mkstemp creates the file 0600 with a name nobody can predict.
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(from_os_error(errno));
  fs::path temp(name);
  auto fail = [&](EngineError e) -> Result<fs::path> {
    (void)fd.close();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all_pieces(fd.get(), pieces, path); !w) return fail(w.error());
  // On disk before the rename makes it the file, so a crash leaves either
  // the old file or the whole new one.
  if (::fsync(fd.get()) != 0) return fail(from_os_error(errno));
  if (auto c = fd.close(); !c) return fail(c.error());
  return temp;
}

Result<void> write_all_pieces(int fd, std::span<const std::span<const std::byte>> pieces, const fs::path& target) {
  if (const int injected = seams::check_file(seams::FileOp::Write, target); injected != 0) {
    return std::unexpected(from_os_error(injected));
  }
  // Gathered writes of up to IOV_MAX pieces, resumed after short writes.
  std::vector<iovec> iov;
  std::size_t next = 0;
  std::size_t offset_in_first = 0;
  while (next < pieces.size()) {
    iov.clear();
    for (std::size_t i = next; i < pieces.size() && iov.size() < IOV_MAX; ++i) {
      const std::size_t skip = i == next ? offset_in_first : 0;
      if (pieces[i].size() == skip) continue;
      iov.push_back({const_cast<std::byte*>(pieces[i].data() + skip), pieces[i].size() - skip});
    }
    if (iov.empty()) break;
    const ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_os_error(errno));
    }
    if (n == 0) return std::unexpected(io_error("failed to write whole buffer"));
    // Advance past what was written.
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && left > 0) {
      const std::size_t remaining = pieces[next].size() - offset_in_first;
      if (left >= remaining) {
        left -= remaining;
        ++next;
        offset_in_first = 0;
      } else {
        offset_in_first += left;
        left = 0;
      }
    }
    while (next < pieces.size() && pieces[next].size() == offset_in_first) {
      ++next;
      offset_in_first = 0;
    }
  }
  return {};
}

Result<void> commit_file(const fs::path& temp, const fs::path& path) {
  if (const int injected = seams::check_file(seams::FileOp::Rename, path); injected != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(from_os_error(injected));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(from_os_error(err));
  }
  return sync_folder_of(path);
}

Result<void> sync_folder_of(const fs::path& path) {
  if (const int injected = seams::check_file(seams::FileOp::SyncFolder, path); injected != 0) {
    return std::unexpected(from_os_error(injected));
  }
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(from_os_error(errno));
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return std::unexpected(from_os_error(errno));
  return {};
}

Result<void> replace_file(const fs::path& path, std::span<const std::span<const std::byte>> pieces) {
  auto temp = write_temp_beside(path, pieces);
  if (!temp) return std::unexpected(temp.error());
  return commit_file(*temp, path);
}

Result<void> remove_if_exists(const fs::path& path) {
  if (!io::exists(path)) return {};
  if (const int injected = seams::check_file(seams::FileOp::Remove, path); injected != 0) {
    return std::unexpected(from_os_error(injected));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(from_os_error(errno));
  return {};
}

Result<void> truncate_fd(int fd, std::uint64_t length, const fs::path& target) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(from_os_error(EINVAL));
  }
  if (const int injected = seams::check_file(seams::FileOp::Truncate, target); injected != 0) {
    return std::unexpected(from_os_error(injected));
  }
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(from_os_error(errno));
  }
  return {};
}

Result<void> create_private_if_missing(const fs::path& path) {
  if (io::exists(path)) return {};
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode));
  if (!fd) return std::unexpected(from_os_error(errno));
  return fd.close();
}

Result<void> sync_data(int fd, const fs::path& target) {
  if (const int injected = seams::check_file(seams::FileOp::Sync, target); injected != 0) {
    return std::unexpected(from_os_error(injected));
  }
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(from_os_error(errno));
  }
  return {};
}

}  // namespace tessel::io
