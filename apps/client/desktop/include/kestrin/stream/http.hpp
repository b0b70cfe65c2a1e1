#pragma once
// What the stream and service-API clients share about HTTP: libcurl's
// one-time set-up, reason phrases, and which base addresses may be used.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrin {

// Initialises libcurl once for the whole program.
void ensure_curl_initialised();

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long code);

// A base address the clients may talk to: HTTPS, or plain HTTP to a
// loopback host only (the stand-in service in tests). The text of the
// refusal otherwise.
std::expected<void, std::string> check_service_base(std::string_view base);

}  // namespace kestrin
