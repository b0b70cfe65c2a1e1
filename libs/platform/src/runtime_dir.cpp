#include "platform/runtime_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "support/fd.hpp"

namespace platform {

namespace {

std::unexpected<RuntimeDirError> fail(RuntimeDirError::Kind kind, const std::filesystem::path& path,
                                      std::string reason) {
  return std::unexpected(RuntimeDirError{kind, path, std::move(reason)});
}

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string RuntimeDirError::message() const {
  switch (kind) {
    case Kind::invalid_name: return fmt::format("invalid runtime folder name: {}", reason);
    case Kind::create_failed: return fmt::format("could not create the runtime folder {}: {}", path.string(), reason);
    case Kind::not_private: return fmt::format("the runtime folder {} is not private: {}", path.string(), reason);
  }
  return "runtime folder error";
}

std::expected<std::filesystem::path, RuntimeDirError> private_runtime_dir_in(const std::filesystem::path& base,
                                                                             std::string_view program, bool suffix_uid,
                                                                             RuntimeDirOptions options) {
  if (!valid_name(program)) return fail(RuntimeDirError::Kind::invalid_name, {}, std::string(program));
  const uid_t uid = ::geteuid();
  std::string name(program);
  if (suffix_uid) name += "-" + std::to_string(uid);
  const std::filesystem::path path = base / name;

  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(RuntimeDirError::Kind::create_failed, path, std::strerror(errno));
  // Checked on the opened folder, not the name, so a swap between the check
  // and the use cannot slip another folder in; a link is refused outright.
  support::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      return fail(RuntimeDirError::Kind::not_private, path, "it is not a folder (a link or a file)");
    return fail(RuntimeDirError::Kind::create_failed, path, std::strerror(err));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(RuntimeDirError::Kind::create_failed, path, std::strerror(errno));
  if (st.st_uid != uid)
    return fail(RuntimeDirError::Kind::not_private, path, fmt::format("it belongs to user {}", st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(RuntimeDirError::Kind::not_private, path,
                fmt::format("others may write to it (mode {:o})", st.st_mode & 07777));
  // Readable by others but not writable: nothing can have been planted, so
  // closing it again is enough.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
    return fail(RuntimeDirError::Kind::not_private, path, std::strerror(errno));

  if (options.remove_stale) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code remove_ec;
      std::filesystem::remove_all(it->path(), remove_ec);  // a link is removed, never followed
    }
  }
  return path;
}

std::expected<std::filesystem::path, RuntimeDirError> private_runtime_dir(std::string_view program,
                                                                          RuntimeDirOptions options) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return private_runtime_dir_in(runtime, program, false, options);
  return private_runtime_dir_in("/tmp", program, true, options);
}

}  // namespace platform
