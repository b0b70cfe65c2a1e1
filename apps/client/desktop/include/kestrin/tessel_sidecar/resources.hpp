#pragma once
// Where the retrieval service's pieces are found: its program, the embedding
// model with its tokenizer, the index folder and the ONNX Runtime library.
// Programs and resources are installed beside this program's own executable
// (the resource folder); the working folder is never searched, so a program
// started from an untrusted folder cannot be made to run what lies there.
//
// Resource folder layout:
//   tessel-sidecar                    (or binaries/tessel-sidecar)
//   tessel_resources/model.onnx, tessel_resources/tokenizer.json
//   binaries/libonnxruntime.so.1      (or lib/libonnxruntime.so.1)
//   tessel_index/                     an index shipped with the installation

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrin {

inline constexpr std::string_view kSidecarBinaryName = "tessel-sidecar";
inline constexpr std::string_view kOnnxRuntimeName = "libonnxruntime.so.1";

// The folders the lookups start from; a folder that cannot be told is none,
// and the candidates below it are skipped.
struct SidecarFolders {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> app_data_dir;
};

// The folder of this program's executable (/proc/self/exe), or none.
std::optional<std::filesystem::path> executable_dir();

struct SidecarPaths {
  std::filesystem::path model;
  std::filesystem::path tokenizer;
  std::filesystem::path index;
};

std::expected<std::filesystem::path, std::string> find_sidecar_binary(const SidecarFolders& folders);
// Model, tokenizer and index folder; a shipped index is copied into the
// application data folder once, when the user has no index there yet.
std::expected<SidecarPaths, std::string> resolve_sidecar_resources(const SidecarFolders& folders);
std::expected<std::filesystem::path, std::string> find_onnx_runtime(const SidecarFolders& folders);
// Copies a folder tree (files with their permission bits), stopping at the
// first error; what was copied stays.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestrin
