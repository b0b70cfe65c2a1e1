#pragma once
// The HTTP plugin: requests made by pages, confined to the URL scopes that
// the permission table gives each command.
//
//   fetch {clientConfig: {method, url, headers?: [[name, value], ...],
//                         data?: null | Base64 text, connectTimeout?: ms}}
//       -> rid of the request, which starts at once
//   fetch_send {rid} -> {status, statusText, headers: [[name, value], ...], url, rid}
//       once the response head has arrived; `url` is the address that
//       answered (after redirects), `rid` names the response body. Each
//       request rid can be sent once.
//   fetch_read_body {rid} -> {data: Base64 text, done: bool}
//       the body as it arrives, in pieces; the piece with `done` true is the
//       last, and the rid is gone after it. About 1 MiB is held for the page;
//       beyond that the transfer waits for it to read.
//   fetch_cancel {rid}      -> null: aborts the request (a waiting fetch_send fails)
//   fetch_cancel_body {rid} -> null: aborts the body (a waiting read fails)
//
// Bytes travel as Base64 text both ways, so every argument and answer is
// plain JSON. Each command first checks the request's URL against its own
// granted scope ("url not allowed on the configured scope: {}"). Redirects
// (301, 302, 303, 307, 308; at most 10) are followed only to URLs that the
// scope of fetch allows as well; a redirect anywhere else fails the request
// with the same refusal. Credentials (Authorization, Cookie) are not carried
// to another origin.
//
// A transfer the page leaves alone is not kept for ever: once body bytes (or
// the body's end or failure) have waited `unread_limit` since the page's last
// call on it, the transfer ends and its rids go ("resource id {} not found").

#include <chrono>
#include <memory>

#include "kestrin/runtime/app.hpp"

namespace kestrin {

inline constexpr std::chrono::milliseconds kUnreadBodyLimit{60'000};

std::shared_ptr<Plugin> make_http_plugin(std::chrono::milliseconds unread_limit = kUnreadBodyLimit);

}  // namespace kestrin
