#pragma once
// The program's own upload of an attachment to the cloud service: a
// multipart POST to "{base}/upload" made by the system command `curl`.
// Nothing that comes from the user reaches curl's option parser: the
// provider is a literal form string, the file name is quoted inside the
// file field, the address follows "--", and the bearer token goes through a
// header file readable by the owner only, never the command line.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

struct UploadResult {
  std::string provider_ref;
  std::optional<std::string> expires_at;
  friend bool operator==(const UploadResult&, const UploadResult&) = default;
};

std::expected<UploadResult, std::string> upload_attachment_file(std::string_view bytes, std::string_view base,
                                                                std::string_view original_filename,
                                                                std::string_view mime_type, std::string_view provider,
                                                                const std::optional<std::string>& auth_token);

// The file field's value: content from `path`, its type and its quoted name.
std::string upload_file_field(std::string_view path, std::string_view mime_type, std::string_view filename);

// The status on curl's last output line: decimal digits with an optional
// "+", 0 for anything else.
unsigned parse_upload_status(std::string_view text);

}  // namespace kestrin
