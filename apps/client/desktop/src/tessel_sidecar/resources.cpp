#include "kestrin/tessel_sidecar/resources.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "kestrin/runtime/log.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace fs = std::filesystem;
namespace log = support::log;

namespace {

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The index folder in the application data folder: created private to the
// user (it holds captured text).
fs::path app_index_dir(const fs::path& app_data) {
  const fs::path index = app_data / "tessel_index";
  std::error_code ec;
  fs::create_directories(index, ec);
  if (ec) {
    log::writef(kestrin::channel::tessel_sidecar, "Warning: Failed to create app data index dir: {}", ec.message());
  } else {
    ::chmod(app_data.c_str(), 0700);
    ::chmod(index.c_str(), 0700);
  }
  return index;
}

bool is_empty_dir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::directory_iterator(dir, ec) == fs::directory_iterator();
}

// Copies the shipped index into a fresh folder beside the user's and puts
// it in place by renaming, only while the user has no index of their own:
// an index that exists is never overwritten, whole or file by file.
void migrate_shipped_index(const fs::path& shipped, const fs::path& index) {
  if (!is_empty_dir(index)) return;
  log::write(kestrin::channel::tessel_sidecar, "Migrating index from install dir to app data dir");
  const fs::path staging = index.parent_path() / "tessel_index.migrating";
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (auto copied = copy_dir_recursive(shipped, staging); !copied) {
    log::writef(kestrin::channel::tessel_sidecar, "Warning: Index migration failed: {}", copied.error());
    fs::remove_all(staging, ec);
    return;
  }
  ::chmod(staging.c_str(), 0700);
  // Only an empty folder can be replaced by rename; one filled meanwhile stays.
  fs::remove(index, ec);
  fs::rename(staging, index, ec);
  if (ec) {
    log::writef(kestrin::channel::tessel_sidecar, "Warning: Index migration failed: {}", ec.message());
    fs::remove_all(staging, ec);
    fs::create_directories(index, ec);
  }
}

}  // namespace

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::expected<fs::path, std::string> find_sidecar_binary(const SidecarFolders& folders) {
  if (folders.resource_dir) {
    for (const fs::path& candidate :
         {*folders.resource_dir / kSidecarBinaryName, *folders.resource_dir / "binaries" / kSidecarBinaryName})
      if (path_exists(candidate)) return candidate;
  }
  return std::unexpected(
      fmt::format("Tessel sidecar binary not found. Expected: {} in binaries directory", kSidecarBinaryName));
}

std::expected<SidecarPaths, std::string> resolve_sidecar_resources(const SidecarFolders& folders) {
  if (folders.resource_dir) {
    const fs::path resources = *folders.resource_dir / "tessel_resources";
    const fs::path model = resources / "model.onnx";
    const fs::path tokenizer = resources / "tokenizer.json";
    if (path_exists(model) && path_exists(tokenizer)) {
      SidecarPaths paths{model, tokenizer, {}};
      const fs::path shipped = *folders.resource_dir / "tessel_index";
      if (folders.app_data_dir) {
        paths.index = app_index_dir(*folders.app_data_dir);
        if (path_exists(shipped)) migrate_shipped_index(shipped, paths.index);
      } else {
        paths.index = shipped;
      }
      log::write(kestrin::channel::tessel_sidecar, "Using production resource paths");
      log::writef(kestrin::channel::tessel_sidecar, "Index path: {}", paths.index.string());
      return paths;
    }
  }
  return std::unexpected(std::string(
      "Tessel resources not found. Expected model.onnx and tokenizer.json in tessel_resources beside the program"));
}

std::expected<fs::path, std::string> find_onnx_runtime(const SidecarFolders& folders) {
  if (const char* env = std::getenv("ORT_DYLIB_PATH"); env != nullptr && support::utf8::is_valid(env)) {
    if (path_exists(env)) {
      log::write(kestrin::channel::tessel_sidecar, "Using ORT_DYLIB_PATH from environment");
      return fs::path(env);
    }
  }
  if (folders.resource_dir) {
    if (fs::path p = *folders.resource_dir / "binaries" / kOnnxRuntimeName; path_exists(p)) {
      log::write(kestrin::channel::tessel_sidecar, "Using bundled ONNX Runtime from binaries/");
      return p;
    }
    if (fs::path p = *folders.resource_dir / "lib" / kOnnxRuntimeName; path_exists(p)) {
      log::write(kestrin::channel::tessel_sidecar, "Using bundled ONNX Runtime from lib/");
      return p;
    }
  }
  return std::unexpected(
      std::string("ONNX Runtime library not found. Please install onnxruntime:\n"
                  "- macOS: brew install onnxruntime\n"
                  "- Linux: apt install libonnxruntime-dev\n"
                  "- Or set ORT_DYLIB_PATH environment variable"));
}

std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create dir {}: {}", to.string(), ec.message()));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(fmt::format("Failed to read dir {}: {}", from.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("Failed to read entry: {}", ec.message()));
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    if (fs::is_directory(source, ec)) {
      if (auto copied = copy_dir_recursive(source, target); !copied) return copied;
      continue;
    }
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return std::unexpected(
          fmt::format("Failed to copy {} -> {}: {}", source.string(), target.string(), ec.message()));
  }
  if (ec) return std::unexpected(fmt::format("Failed to read entry: {}", ec.message()));
  return {};
}

}  // namespace kestrin
