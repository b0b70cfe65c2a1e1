#pragma once
// The program's own upload of an attachment to the cloud service: a
// multipart POST to "{base}/upload" (the text field "provider" and the file
// field "file" with its type and name) through the program's HTTP request
// builder. The bearer token travels only in the Authorization header.
// A stalled endpoint cannot hold the upload: it gets the streamed POST's
// connect and idle limits, and whoever runs the upload can end it at any
// moment (a cancel, the application closing).

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/stream/attempt.hpp"
#include "kestrin/stream/stream_error.hpp"

namespace kestrin {

// The same limits as the streamed POST: connecting, and the longest time the
// transfer may go on at less than one byte per second.
inline constexpr std::chrono::seconds kUploadConnectTimeout =
    std::chrono::duration_cast<std::chrono::seconds>(StreamTimeouts{}.connect);
inline constexpr std::chrono::seconds kUploadStallTime =
    std::chrono::duration_cast<std::chrono::seconds>(StreamTimeouts{}.idle);
// How often a running upload asks whether it should stop.
inline constexpr std::chrono::milliseconds kUploadStopPoll = StreamTimeouts{}.cancel_poll;

// Asked while the upload runs; true ends it with "Failed to run curl:
// cancelled". An empty one never stops it.
using UploadStop = std::function<bool()>;

struct UploadResult {
  std::string provider_ref;
  std::optional<std::string> expires_at;
  friend bool operator==(const UploadResult&, const UploadResult&) = default;
};

std::expected<UploadResult, StreamError> upload_attachment_file(std::string_view bytes, std::string_view base,
                                                                std::string_view original_filename,
                                                                std::string_view mime_type, std::string_view provider,
                                                                const std::optional<std::string>& auth_token,
                                                                const UploadStop& stop = {});

}  // namespace kestrin
