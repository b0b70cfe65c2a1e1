// An HTTP/1.1 client for services on a unix socket: one request per
// connection ("Connection: close"), the reply read until the server closes
// it. One deadline covers the whole request: connecting, writing and reading.
//
// The call blocks the calling thread for as long as the exchange lasts, so
// callers on an asynchronous runtime run it on their pool for blocking work.
//
// The listener's credentials are checked right after connecting (the
// `peer_check` of the options, e.g. the platform's same-user check): a socket
// path in a shared folder such as /tmp can be bound first by another user,
// who would otherwise receive what is sent.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace support::http {

struct ClientRequest {
  std::string_view method;
  std::string_view path;  // sent as given: encode its segments first (encode_path_segment)
  // The body with its content type; none sends no body and no Content-Type.
  std::optional<std::string_view> body;
  std::string_view content_type = "application/json";
};

struct ClientReply {
  unsigned status = 0;
  // Everything after the head as it arrived: headers are not interpreted.
  std::string body;
};

struct ClientError {
  enum class Kind {
    connect,       // the connection could not be made (`error_number` says why)
    peer_refused,  // connected, but the listener failed the peer check
    write,         // the request could not be written
    read,          // the reply could not be read, or is not UTF-8
    timeout,       // the request passed its deadline
    bad_reply,     // no status line, or no status code in it
  };
  Kind kind = Kind::connect;
  int error_number = 0;  // connect, write, read: the system's error number (0 otherwise)
  std::string message;   // the system's text, or what was wrong with the reply
};

struct ClientOptions {
  // The whole request's limit, from the start of connecting to the end of
  // the reply.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Called with the connected socket before anything is written; an error
  // ends the request (kind peer_refused, its text the message).
  std::function<std::expected<void, std::string>(int fd)> peer_check;
};

// Connects to `socket_path`, writes the request (request line, Host,
// Content-Type and Content-Length when there is a body, Connection: close)
// and reads the reply until the server closes the connection. The head ends
// at the first CR LF CR LF; its first line is the status line, whose second
// word is the status code.
std::expected<ClientReply, ClientError> unix_request(std::string_view socket_path, const ClientRequest& request,
                                                     const ClientOptions& options);

// Whether a connect error number means nobody serves the socket: no socket
// file, nobody listening, or the connection reset or broken while it was made.
[[nodiscard]] bool is_not_listening(int error_number) noexcept;

// One segment of a request path, percent-encoded: everything but the
// unreserved characters (letters, digits, "-", ".", "_", "~") as %XX, so an id
// can never add a segment, a query or a fragment to the path.
[[nodiscard]] std::string encode_path_segment(std::string_view segment);

}  // namespace support::http
