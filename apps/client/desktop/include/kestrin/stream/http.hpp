#pragma once
// What the stream and service-API clients share about HTTP: which base
// addresses may be used (libcurl's set-up and reason phrases come with it).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kestrin/runtime/http.hpp"
#include "kestrin/stream/stream_error.hpp"

namespace kestrin {

// A base address the clients may talk to: HTTPS, or plain HTTP to a
// loopback host only (the stand-in service in tests); refused otherwise.
std::expected<void, StreamError> check_service_base(std::string_view base);

}  // namespace kestrin
