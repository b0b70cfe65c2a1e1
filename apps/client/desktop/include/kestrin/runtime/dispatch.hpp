#pragma once
// Named commands: how a command declares its parameters and body, how its
// arguments are read from the call's JSON object, and the dispatch of a call
// to its command by exact name.
//
//   registry.add(command("turn_get",
//       [](std::string id, std::shared_ptr<DatabasePool> db) -> Task<std::expected<Value, CommandError>> {...},
//       arg<std::string>("id"), state<DatabasePool>("db")));
//
// A body that returns a Task runs as its own task on the runtime's blocking
// pool (it may wait on the store, files or the network without holding one
// of the runtime's workers); any other body runs inside the dispatch call, on
// the calling thread. Parameters are taken in the declared order: an argument
// from the call's JSON object by its key (std::optional<T> for an optional
// one: absent or null is none), a managed state object by its type, the
// application handle, the caller. The first that cannot be taken rejects the
// call with
//   invalid args `KEY` for command `NAME`: REASON
// and the body does not run. The body's result is written as JSON and
// resolves the call; its error rejects it as a JSON string.

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/asio.hpp"
#include "kestrin/runtime/invoke.hpp"
#include "support/json.hpp"

namespace kestrin {

enum class CommandMode { Async, Sync };

struct ParamSignature {
  enum class Kind { Argument, State, App, Caller };
  Kind kind;
  std::string key;   // the argument's key, or the state parameter's key
  std::string type;  // "text", "optional integer" ...; the state's name
  friend bool operator==(const ParamSignature&, const ParamSignature&) = default;
};

struct CommandSignature {
  std::string name;
  std::vector<ParamSignature> params;
  CommandMode mode = CommandMode::Async;
};

struct CommandEntry {
  using Starter = std::function<void(const AppHandle&, Invocation&&)>;
  CommandSignature signature;
  Starter start;
};

class CommandRegistry {
 public:
  // False when the name is taken already (the first entry stays).
  bool add(CommandEntry entry);
  // Exact, case-sensitive match over the whole name; no allocation.
  [[nodiscard]] const CommandEntry* find(std::string_view name) const noexcept;
  [[nodiscard]] std::vector<const CommandSignature*> signatures() const;
  [[nodiscard]] std::size_t size() const { return by_name_.size(); }

 private:
  std::unordered_map<std::string_view, std::unique_ptr<CommandEntry>> by_name_;
};

// Routes a call to its command. False, with the invocation untouched, when
// the name is not one of the registry's.
class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<const CommandRegistry> registry) : registry_(std::move(registry)) {}
  bool operator()(const AppHandle& app, Invocation& invocation) const;

 private:
  std::shared_ptr<const CommandRegistry> registry_;
};

// --- parameters -------------------------------------------------------------------

template <class T>
struct ArgParam {
  std::string_view key;
};
template <class T>
struct StateParam {
  std::string_view key;
};
struct AppParam {};
struct CallerParam {};

template <class T>
constexpr ArgParam<T> arg(std::string_view key) {
  return {key};
}
template <class T>
constexpr StateParam<T> state(std::string_view key) {
  return {key};
}
constexpr AppParam app_param() {
  return {};
}
constexpr CallerParam caller_param() {
  return {};
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<Task<T>> : std::true_type {
  using value_type = T;
};

template <class T>
struct is_expected : std::false_type {};
template <class V, class E>
struct is_expected<std::expected<V, E>> : std::true_type {};

}  // namespace detail

// How an argument type is read, and its name in the catalogue.
template <class T, class = void>
struct ArgType {
  static std::string name() {
    if constexpr (std::is_same_v<T, std::string>) return "text";
    else if constexpr (std::is_same_v<T, bool>) return "boolean";
    else if constexpr (std::is_integral_v<T>) return "integer";
    else if constexpr (std::is_floating_point_v<T>) return "number";
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "list of texts";
    else if constexpr (std::is_same_v<T, support::json::Value>) return "any JSON value";
    else if constexpr (support::json::JsonRecord<T>) return "object";
    else static_assert(sizeof(T) == 0, "no catalogue name for this argument type");
  }
  static support::json::Result<T> read(const support::json::Value& v) { return support::json::read_from_value<T>(v); }
};

template <>
struct ArgType<support::json::Object> {
  static std::string name() { return "object"; }
  static support::json::Result<support::json::Object> read(const support::json::Value& v) {
    if (const auto* o = v.if_object()) return *o;
    return std::unexpected(support::json::JsonReadError(
        support::json::messages::invalid_type(support::json::messages::describe(v), "a map")));
  }
};

template <class U>
struct ArgType<std::optional<U>> {
  static std::string name() { return "optional " + ArgType<U>::name(); }
  static support::json::Result<std::optional<U>> read(const support::json::Value& v) {
    using Out = support::json::Result<std::optional<U>>;
    // Built in place: moving an empty optional in trips a false
    // maybe-uninitialized warning in GCC 12.
    if (v.is_null()) return Out(std::in_place);
    auto r = ArgType<U>::read(v);
    if (!r) return std::unexpected(r.error());
    return Out(std::in_place, std::move(*r));
  }
};

// The text of a body's error, sent as a JSON string: the text itself, or the
// error's display text.
template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) return std::string(std::string_view(e));
  else return std::string(e.display());
}

namespace detail {

template <class P>
struct ParamValue;
template <class T>
struct ParamValue<ArgParam<T>> {
  using type = T;
};
template <class T>
struct ParamValue<StateParam<T>> {
  using type = std::shared_ptr<T>;
};
template <>
struct ParamValue<AppParam> {
  using type = AppHandle;
};
template <>
struct ParamValue<CallerParam> {
  using type = Caller;
};

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

template <class T>
std::expected<T, std::string> take(std::string_view command, const ArgParam<T>& p, const AppHandle&,
                                   const Invocation& inv) {
  if (std::holds_alternative<std::vector<std::uint8_t>>(inv.args))
    return std::unexpected(invalid_args(
        command, p.key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, p.key)));
  const support::json::Value* v = std::get<support::json::Value>(inv.args).find(p.key);
  if (v == nullptr) {
    if constexpr (is_optional<T>::value) return T{};
    else
      return std::unexpected(
          invalid_args(command, p.key, fmt::format("command {} missing required key {}", command, p.key)));
  }
  auto r = ArgType<T>::read(*v);
  if (!r) return std::unexpected(invalid_args(command, p.key, r.error().display()));
  return std::move(*r);
}

template <class T>
std::expected<std::shared_ptr<T>, std::string> take(std::string_view command, const StateParam<T>& p,
                                                    const AppHandle& app, const Invocation&) {
  auto s = app.state<T>();
  if (!s)
    return std::unexpected(invalid_args(command, p.key, fmt::format("state {} is not managed", StateName<T>::value)));
  return s;
}

inline std::expected<AppHandle, std::string> take(std::string_view, const AppParam&, const AppHandle& app,
                                                  const Invocation&) {
  return app;
}

inline std::expected<Caller, std::string> take(std::string_view, const CallerParam&, const AppHandle&,
                                               const Invocation& inv) {
  return inv.caller;
}

template <class... P>
std::expected<std::tuple<typename ParamValue<P>::type...>, std::string> take_all(std::string_view command,
                                                                                 const std::tuple<P...>& params,
                                                                                 const AppHandle& app,
                                                                                 const Invocation& inv) {
  std::tuple<std::optional<typename ParamValue<P>::type>...> slots;
  std::string error;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      auto r = take(command, std::get<I>(params), app, inv);
      if (!r) {
        error = std::move(r.error());
        return false;
      }
      std::get<I>(slots).emplace(std::move(*r));
      return true;
    }() && ...);
  }
  (std::index_sequence_for<P...>{});
  if (!ok) return std::unexpected(std::move(error));
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<typename ParamValue<P>::type...>(std::move(*std::get<I>(slots))...);
  }
  (std::index_sequence_for<P...>{});
}

template <class V, class E>
void answer(Reply& reply, std::expected<V, E>&& outcome) {
  if (!outcome) {
    reply.reject_text(error_text(outcome.error()));
    return;
  }
  if constexpr (std::is_void_v<V>) reply.resolve("null");
  else reply.resolve(support::json::to_text(*outcome));
}

template <class Body, class... P>
Task<void> run_task(std::string name, Body body, std::tuple<P...> params, AppHandle app, Invocation inv) {
  try {
    auto values = take_all(name, params, app, inv);
    if (!values) {
      inv.reply.reject_text(values.error());
      co_return;
    }
    auto outcome = co_await std::apply(body, std::move(*values));
    answer(inv.reply, std::move(outcome));
  } catch (const std::exception& e) {
    inv.reply.reject_text(fmt::format("command {} failed: {}", name, e.what()));
  }
}

template <class T>
ParamSignature signature_of(const ArgParam<T>& p) {
  return {ParamSignature::Kind::Argument, std::string(p.key), ArgType<T>::name()};
}
template <class T>
ParamSignature signature_of(const StateParam<T>& p) {
  return {ParamSignature::Kind::State, std::string(p.key), std::string(StateName<T>::value)};
}
inline ParamSignature signature_of(const AppParam&) {
  return {ParamSignature::Kind::App, {}, "application"};
}
inline ParamSignature signature_of(const CallerParam&) {
  return {ParamSignature::Kind::Caller, {}, "caller"};
}

void reject_not_started(Reply& reply, std::string_view command);

}  // namespace detail

template <class Body, class... P>
CommandEntry command(std::string_view name, Body body, P... params) {
  using Result = std::invoke_result_t<Body, typename detail::ParamValue<P>::type...>;
  constexpr bool async = detail::is_task<Result>::value;
  if constexpr (async) {
    static_assert(detail::is_expected<typename detail::is_task<Result>::value_type>::value,
                  "an asynchronous body answers Task<std::expected<V, E>>");
  } else {
    static_assert(detail::is_expected<Result>::value, "a synchronous body answers std::expected<V, E>");
  }

  CommandEntry entry;
  entry.signature.name = std::string(name);
  entry.signature.mode = async ? CommandMode::Async : CommandMode::Sync;
  (entry.signature.params.push_back(detail::signature_of(params)), ...);
  entry.start = [name = std::string(name), body = std::move(body), params = std::tuple<P...>(params...)](
                    const AppHandle& app, Invocation&& inv) mutable {
    if constexpr (async) {
      Runtime* rt = app.runtime();
      if (rt == nullptr || !rt->running()) {
        detail::reject_not_started(inv.reply, name);
        return;
      }
      // The invocation moves into the task, which answers it. Bodies reach
      // the store, files and the network: they run on the blocking pool.
      rt->spawn_blocking(detail::run_task(name, body, params, app, std::move(inv)));
    } else {
      // Runs on the caller's thread (the shell's main loop): a body that
      // throws rejects its call instead of ending the program.
      try {
        auto values = detail::take_all(name, params, app, inv);
        if (!values) {
          inv.reply.reject_text(values.error());
          return;
        }
        detail::answer(inv.reply, std::apply(body, std::move(*values)));
      } catch (const std::exception& e) {
        inv.reply.reject_text(fmt::format("command {} failed: {}", name, e.what()));
      } catch (...) {
        inv.reply.reject_text(fmt::format("command {} failed", name));
      }
    }
  };
  return entry;
}

}  // namespace kestrin
