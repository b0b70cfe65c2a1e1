#include "kestrin/stream/upload.hpp"

#include <fmt/format.h>

#include <string>

#include "kestrin/runtime/http.hpp"
#include "kestrin/runtime/log.hpp"
#include "support/ascii.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace json = support::json;

namespace {

namespace log = support::log;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

StreamError upload_error(std::string lead, std::string cause) {
  return StreamError{StreamError::Kind::Upload, std::move(lead), std::move(cause), std::nullopt};
}

}  // namespace

std::expected<UploadResult, StreamError> upload_attachment_file(std::string_view bytes, std::string_view base,
                                                                std::string_view original_filename,
                                                                std::string_view mime_type, std::string_view provider,
                                                                const std::optional<std::string>& auth_token,
                                                                const UploadStop& stop) {
  std::string address(base);
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += "/upload";
  log::writef(channel::streamer_upload, "POST {} (provider={}, file={}, size={} bytes, mime={})", address, provider,
              original_filename, bytes.size(), mime_type);
  // A line break in the type would end the part's header early.
  if (mime_type.find_first_of("\r\n;\"") != std::string_view::npos)
    return std::unexpected(upload_error("Failed to run curl", fmt::format("invalid MIME type {}", mime_type)));
  if (auth_token && auth_token->find_first_of("\r\n") != std::string::npos)
    return std::unexpected(upload_error("Failed to run curl", "the sign-in token holds a line break"));

  auto request = HttpRequest::create(address);
  if (!request) return std::unexpected(upload_error("Failed to run curl", request.error().display()));
  std::string received;
  request->form_text("provider", std::string(provider))
      .form_file("file", std::string(bytes), std::string(original_filename), std::string(mime_type))
      .connect_timeout(kUploadConnectTimeout)
      .stall_limit(kUploadStallTime)
      .on_body(&collect, &received);
  if (auth_token) request->header("Authorization", "Bearer " + *auth_token);
  log::writef(channel::streamer_upload, "  Running curl...");
  // A transfer that fails counts as status 0 with what arrived as its body;
  // a stop or a request that cannot be set up ends the upload here.
  const auto performed = request->perform(stop, kUploadStopPoll);
  long code = 0;
  if (performed) {
    code = *performed;
  } else if (performed.error().kind != HttpError::Kind::Transfer) {
    return std::unexpected(upload_error("Failed to run curl", performed.error().display()));
  } else {
    log::writef(channel::streamer_upload, "  curl stderr: {}", performed.error().display());
  }
  const std::string out = support::utf8::lossy(received);
  const std::string_view body = support::ascii::trim(out);
  const unsigned status = code >= 0 && code <= 65535 ? static_cast<unsigned>(code) : 0;
  log::writef(channel::streamer_upload, "  Response: status={}, body={}", status, body);
  if (status < 200 || status > 299)
    return std::unexpected(upload_error(fmt::format("Upload failed with HTTP {}", status), std::string(body)));

  auto parsed = json::parse(body);
  if (!parsed)
    return std::unexpected(
        upload_error("Failed to parse upload response", fmt::format("{} (body: {})", parsed.error().display(), body)));
  const std::string compact = json::to_string(*parsed);
  log::writef(channel::streamer_upload, "  Parsed response: {}", compact);
  const json::Value* ref = nullptr;
  if (parsed->is_object())
    for (const char* key : {"providerRef", "uploadId", "id"}) {
      ref = parsed->find(key);
      if (ref != nullptr) break;
    }
  if (ref == nullptr || !ref->is_string())
    return std::unexpected(upload_error("Upload response missing providerRef/uploadId/id", compact));
  UploadResult result{*ref->if_string(), std::nullopt};
  if (const auto* e = parsed->find("expiresAt"); e != nullptr && e->is_string()) result.expires_at = *e->if_string();
  log::writef(channel::streamer_upload, "  Success: ref={}, expires={}", result.provider_ref,
              result.expires_at ? fmt::format("Some(\"{}\")", *result.expires_at) : "None");
  return result;
}

}  // namespace kestrin
