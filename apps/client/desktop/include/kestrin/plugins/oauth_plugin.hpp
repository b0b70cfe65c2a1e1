#pragma once
// The OAuth redirect plugin: a short-lived HTTP server on the loopback
// address that catches the browser's redirect after a sign-in.
//
//   start {config?: {response?: text, ports?: [int]}} -> the port (number)
//       A new server bound to 127.0.0.1, on the first of `ports` that is
//       free, or on any free port when none are given. Every request it
//       receives is answered with `response` (an HTML page; a short default
//       page when none is given) and emitted to the windows as the event
//       "oauth://url" with the full address "http://127.0.0.1:{port}{target}"
//       as a JSON string. A request that cannot be read as HTTP is answered
//       "400 Bad Request" and emitted as "oauth://invalid-url" with the
//       reason as a JSON string.
//   cancel {port} -> null: stops the server on that port; a port with no
//       server of this plugin is an error.
//
// Only loopback peers are served, a request head is capped at 16 KiB and a
// request carries no body. A server stops by itself after `lifetime` (the
// sign-in's wait is five minutes), and every server stops when the plugin
// is destroyed with the program.

#include <chrono>
#include <memory>

#include "kestrin/runtime/app.hpp"

namespace kestrin {

inline constexpr std::chrono::milliseconds kOAuthServerLifetime = std::chrono::minutes(5);

std::shared_ptr<Plugin> make_oauth_plugin(std::chrono::milliseconds lifetime = kOAuthServerLifetime);

}  // namespace kestrin
