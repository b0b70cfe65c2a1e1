#include "kestrin/shell/bridge.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <array>
#include <random>

namespace kestrin {

namespace json = support::json;

namespace {

// The page's bridge. `@LABEL@` and `@TOKEN@` are JSON strings put in by
// bridge_script. Replies and events come back through __KESTRIN_BRIDGE__.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  'use strict';
  if (window.__KESTRIN_INTERNALS__) return;
  const channel = window.webkit.messageHandlers.kestrin;
  const token = @TOKEN@;
  const label = @LABEL@;
  const CALLBACK_EVENT = @CALLBACK_EVENT@;
  let nextCall = 1;
  let nextCallback = 1;
  const pending = new Map();
  const callbacks = new Map();
  const listeners = new Map();

  function send(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(JSON.stringify({ token: token, id: id, cmd: cmd, args: args === undefined ? {} : args }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  async function invoke(cmd, args) {
    args = args || {};
    if (cmd === 'plugin:event|listen') {
      const eventId = await send(cmd, { event: args.event });
      listeners.set(eventId, { event: args.event, handler: args.handler });
      return eventId;
    }
    if (cmd === 'plugin:event|unlisten') {
      listeners.delete(args.eventId);
      return send(cmd, { event: args.event, eventId: args.eventId });
    }
    return send(cmd, args);
  }

  const internals = Object.freeze({
    invoke: invoke,
    transformCallback: function (fn, once) {
      const id = nextCallback++;
      callbacks.set(id, { fn: fn, once: !!once });
      return id;
    },
    unregisterCallback: function (id) {
      callbacks.delete(id);
    },
    metadata: Object.freeze({
      currentWindow: Object.freeze({ label: label }),
      currentWebview: Object.freeze({ label: label }),
    }),
  });

  const native = Object.freeze({
    reply: function (id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    event: function (name, payload) {
      if (name === CALLBACK_EVENT) {
        const callback = payload && callbacks.get(payload.id);
        if (!callback) return;
        if (callback.once) callbacks.delete(payload.id);
        try {
          callback.fn(payload.message);
        } catch (error) {
          console.error(error);
        }
        return;
      }
      listeners.forEach(function (listener, eventId) {
        if (listener.event !== name) return;
        const callback = callbacks.get(listener.handler);
        if (!callback) return;
        if (callback.once) callbacks.delete(listener.handler);
        try {
          callback.fn({ event: name, id: eventId, payload: payload });
        } catch (error) {
          console.error(error);
        }
      });
    },
  });

  Object.defineProperty(window, '__KESTRIN_INTERNALS__', { value: internals, enumerable: false });
  Object.defineProperty(window, '__KESTRIN_BRIDGE__', { value: native, enumerable: false });
})();
)JS";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool starts_with_origin(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  // "kestrin-app://localhost.evil/" or "...localhost:1234/" is another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

std::string app_url(std::string_view document) {
  while (document.starts_with('/')) document.remove_prefix(1);
  return fmt::format("{}/{}", kAppOrigin, document);
}

bool navigation_allowed(std::string_view uri) {
  if (starts_with_origin(uri)) return true;
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  if (uri.starts_with("data:")) return true;
  if (uri.starts_with("blob:")) return starts_with_origin(uri.substr(5));
  return false;
}

std::expected<std::string, std::string> asset_request_path(std::string_view uri) {
  if (!starts_with_origin(uri)) return std::unexpected(fmt::format("not an address of the program: {}", uri));
  std::string_view path = uri.substr(kAppOrigin.size());
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  if (path.empty()) path = "/";
  return std::string(path);
}

std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text, std::string_view token) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().display());
  const json::Value* t = value->find("token");
  if (t == nullptr || !t->is_string() || *t->if_string() != token)
    return std::unexpected(std::string("message without this window's token"));
  const json::Value* id = value->find("id");
  if (id == nullptr || !id->is_u64()) return std::unexpected(std::string("message without a call id"));
  const json::Value* cmd = value->find("cmd");
  if (cmd == nullptr || !cmd->is_string()) return std::unexpected(std::string("message without a command"));
  BridgeCall call{*id->if_u64(), *cmd->if_string(), json::Value(json::Object{})};
  if (const json::Value* args = value->find("args"); args != nullptr && !args->is_null()) call.args = *args;
  return call;
}

std::string reply_script(std::uint64_t id, const InvokeResponse& response) {
  // An empty answer would not be a JS expression; it stands for null.
  const std::string_view value = response.json.empty() ? std::string_view("null") : std::string_view(response.json);
  return fmt::format("window.__KESTRIN_BRIDGE__ && window.__KESTRIN_BRIDGE__.reply({}, {}, {});", id,
                     response.ok ? "true" : "false", value);
}

std::string event_script(const Event& event) {
  const std::string_view payload = event.payload.empty() ? std::string_view("null") : std::string_view(event.payload);
  return fmt::format("window.__KESTRIN_BRIDGE__ && window.__KESTRIN_BRIDGE__.event({}, {});", json_string(event.name),
                     payload);
}

std::string bridge_script(std::string_view label, std::string_view token) {
  std::string script(kBridgeTemplate);
  script = replace_all(std::move(script), "@TOKEN@", json_string(token));
  script = replace_all(std::move(script), "@CALLBACK_EVENT@", json_string(kCallbackEvent));
  return replace_all(std::move(script), "@LABEL@", json_string(label));
}

std::string new_bridge_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

std::vector<std::string> dropped_file_paths(std::string_view uri_list) {
  std::vector<std::string> paths;
  std::size_t at = 0;
  while (at <= uri_list.size()) {
    std::size_t end = uri_list.find('\n', at);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string line(uri_list.substr(at, end - at));
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
    const bool local = path != nullptr && (host == nullptr || std::string_view(host) == "localhost");
    if (local && path[0] == '/') paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return paths;
}

std::string drag_payload(const std::vector<std::string>& paths, int x, int y) {
  json::Array list;
  for (const auto& path : paths) list.emplace_back(path);
  json::Object position{{"x", json::Value(x)}, {"y", json::Value(y)}};
  json::Object payload{{"paths", json::Value(std::move(list))}, {"position", json::Value(std::move(position))}};
  return json::to_string(json::Value(std::move(payload)));
}

}  // namespace kestrin
