// Routes the HTTP server's tests and its fuzz driver share: /hello answered
// on the I/O thread, /echo answered from the work pool with the body it read
// (413 and the reason when the body could not be read).
#pragma once

#include "support/http_server.hpp"

namespace support::http::testing {

// False for any other target (`plan` untouched).
inline bool hello_and_echo(const RequestHead& head, Plan& plan) {
  if (head.target == "/hello") {
    plan.blocking = false;
    plan.handle = [](Body) { return Response::text(200, "hello"); };
    return true;
  }
  if (head.target == "/echo") {
    plan.handle = [](Body body) {
      return body ? Response::text(200, *body) : Response::text(413, body.error().message);
    };
    return true;
  }
  return false;
}

}  // namespace support::http::testing
