// A program's private folder for sockets, temporary files and other runtime
// state: $XDG_RUNTIME_DIR/<program> when the session has a runtime folder,
// else /tmp/<program>-<uid>. Either way the folder is the user's own, mode
// 0700, and never a link: a folder someone else made or opened up is refused,
// not used, so no other user can read, replace or pre-plant files in it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

struct RuntimeDirError {
  enum class Kind {
    invalid_name,   // empty, ".", "..", or holds "/" or a NUL byte
    create_failed,  // the folder could not be made (or its parent is missing)
    not_private,    // exists but is a link, not a folder, another user's, or open
                    // to others
  };
  Kind kind = Kind::create_failed;
  std::filesystem::path path;
  std::string reason;
  [[nodiscard]] std::string message() const;
};

struct RuntimeDirOptions {
  // Remove every entry left in the folder (by a run that crashed or was
  // killed). Only a program that knows no other copy of itself runs sets it.
  bool remove_stale = false;
};

// Makes (or checks) the private runtime folder of `program` and answers its
// path.
std::expected<std::filesystem::path, RuntimeDirError> private_runtime_dir(std::string_view program,
                                                                          RuntimeDirOptions options = {});

// The same below a given base folder ($XDG_RUNTIME_DIR's role), with
// `suffix_uid` adding "-<uid>" to the name as in /tmp.
std::expected<std::filesystem::path, RuntimeDirError> private_runtime_dir_in(const std::filesystem::path& base,
                                                                             std::string_view program, bool suffix_uid,
                                                                             RuntimeDirOptions options = {});

}  // namespace platform
