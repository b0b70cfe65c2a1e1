#pragma once
// The program's own upload of an attachment to the cloud service: a
// multipart POST to "{base}/upload" made by the system command `curl`.
// Nothing that comes from the user reaches curl's option parser: the
// provider is a literal form string, the file name is quoted inside the
// file field, the address follows "--", and the bearer token goes through a
// header file readable by the owner only, never the command line.
// A stalled endpoint cannot hold the upload: curl gets the streamed POST's
// connect and idle limits, and whoever runs the upload can end it at any
// moment (a cancel, the application closing).

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/stream/attempt.hpp"

namespace kestrin {

// The same limits as the streamed POST: connecting, and the longest time the
// transfer may go on at less than one byte per second.
inline constexpr std::chrono::seconds kUploadConnectTimeout =
    std::chrono::duration_cast<std::chrono::seconds>(StreamTimeouts{}.connect);
inline constexpr std::chrono::seconds kUploadStallTime =
    std::chrono::duration_cast<std::chrono::seconds>(StreamTimeouts{}.idle);
// How often a running upload asks whether it should stop, and how long curl
// gets to end after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kUploadStopPoll = StreamTimeouts{}.cancel_poll;
inline constexpr std::chrono::milliseconds kUploadTermGrace{1'000};

// Asked while curl runs; true ends the upload with "Failed to run curl:
// cancelled". An empty one never stops it.
using UploadStop = std::function<bool()>;

struct UploadResult {
  std::string provider_ref;
  std::optional<std::string> expires_at;
  friend bool operator==(const UploadResult&, const UploadResult&) = default;
};

std::expected<UploadResult, std::string> upload_attachment_file(std::string_view bytes, std::string_view base,
                                                                std::string_view original_filename,
                                                                std::string_view mime_type, std::string_view provider,
                                                                const std::optional<std::string>& auth_token,
                                                                const UploadStop& stop = {});

// curl's arguments for one upload: the content from `file_path`, the token
// (when any) from the header file `header_path`, and the address after "--".
std::vector<std::string> upload_curl_args(std::string_view address, std::string_view provider,
                                          std::string_view file_path, std::string_view mime_type,
                                          std::string_view original_filename,
                                          const std::optional<std::string>& header_path);

// The file field's value: content from `path`, its type and its quoted name.
std::string upload_file_field(std::string_view path, std::string_view mime_type, std::string_view filename);

// The status on curl's last output line: decimal digits with an optional
// "+", 0 for anything else.
unsigned parse_upload_status(std::string_view text);

}  // namespace kestrin
