#include "kestrin/plugins/fs_plugin.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "kestrin/plugins/plugin_error.hpp"
#include "kestrin/runtime/acl.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/runtime/url.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace {

namespace fs = std::filesystem;
namespace json = support::json;

struct MkdirOptions {
  std::optional<bool> recursive;
  static constexpr std::string_view json_name = "MkdirOptions";
  static constexpr auto json_fields() { return std::tuple{json::field("recursive", &MkdirOptions::recursive)}; }
};

using Outcome = std::expected<std::string, PluginError>;  // JSON text or the error

PluginError io_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return PluginError{PluginError::Kind::Io, path.string(), ec.message(), std::string(what)};
}

PluginError resource_not_found(std::uint32_t rid) {
  return PluginError{PluginError::Kind::ResourceNotFound, std::to_string(rid)};
}

PluginError refused(const acl::AclError& error) {
  return PluginError{PluginError::Kind::Refused, {}, error.display()};
}

PluginError invalid_args(std::string text) {
  return PluginError{PluginError::Kind::InvalidArgs, {}, std::move(text)};
}

// The folders the scope's variables stand for; empty when unknown (the
// check then grants nothing under that variable).
acl::PathVariables path_variables(const AppHandle& app) {
  acl::PathVariables vars;
  if (auto dir = app.app_data_dir()) vars.appdata = dir->string();
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute()) vars.home = home;
  return vars;
}

std::string canonical_or_empty(const std::string& folder) {
  if (folder.empty()) return folder;
  std::error_code ec;
  auto c = fs::weakly_canonical(folder, ec);
  return ec ? std::string() : c.string();
}

// The variables' folders with their links resolved, for checking resolved paths.
acl::PathVariables real_path_variables(const AppHandle& app) {
  const auto vars = path_variables(app);
  return {canonical_or_empty(vars.appdata), canonical_or_empty(vars.home)};
}

// The path to work on: in the scope as written, and still in it once its
// symbolic links are resolved (the folders themselves resolved as well, so a
// home folder reached through a link keeps its grant).
std::expected<fs::path, PluginError> scoped_path(const AppHandle& app, const acl::Grant& grant,
                                                 const std::string& path) {
  const auto vars = path_variables(app);
  if (auto ok = acl::check_fs_path(grant, vars, path); !ok) return std::unexpected(refused(ok.error()));
  std::error_code ec;
  // Resolved from the text as given: the kernel applies ".." after a link,
  // not before it.
  fs::path real = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return std::unexpected(io_error("resolve the path", path, ec));
  if (!acl::check_fs_path(grant, real_path_variables(app), real.string()))
    return std::unexpected(refused(acl::AclError{acl::ErrorKind::ForbiddenPath, path}));
  return real;
}

std::expected<std::string, PluginError> read_whole(const fs::path& path) {
  auto bytes = support::read_file(path);
  if (!bytes)
    return std::unexpected(io_error(bytes.error().opened ? "read file" : "open file", path, bytes.error().code));
  return std::move(*bytes);
}

// Creates one folder with mode 0700; an existing folder is fine when `tolerate_existing`.
std::error_code make_one_dir(const fs::path& dir, bool tolerate_existing) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  std::error_code ec;
  if (err == EEXIST && tolerate_existing && fs::is_directory(dir, ec)) return {};
  return std::error_code(err, std::generic_category());
}

struct LineReader {
  std::mutex mutex;
  std::ifstream in;
};

class FsPlugin final : public Plugin, public std::enable_shared_from_this<FsPlugin> {
 public:
  [[nodiscard]] std::string_view name() const override { return "fs"; }

  bool invoke(const AppHandle& app, std::string_view cmd, Invocation& invocation, const acl::Grant& grant) override {
    using Body = Outcome (FsPlugin::*)(const AppHandle&, const std::string&, const Invocation&, const acl::Grant&);
    static const std::map<std::string_view, Body> bodies{
        {"exists", &FsPlugin::exists},
        {"mkdir", &FsPlugin::mkdir},
        {"read_dir", &FsPlugin::read_dir},
        {"read_file", &FsPlugin::read_file},
        {"read_text_file", &FsPlugin::read_text_file},
        {"read_text_file_lines", &FsPlugin::read_text_file_lines},
        {"read_text_file_lines_next", &FsPlugin::read_text_file_lines_next},
        {"read", &FsPlugin::read},
        {"write", &FsPlugin::write},
    };
    const auto it = bodies.find(cmd);
    if (it == bodies.end()) return false;
    Runtime* rt = app.runtime();
    if (rt == nullptr || !rt->running()) {
      detail::reject_not_started(invocation.reply, cmd);
      return true;
    }
    // Disk work stays off the caller's thread (a window's loop) and off the
    // runtime's workers: it runs on the blocking pool.
    asio::post(rt->blocking_executor(), [self = shared_from_this(), body = it->second, app, grant,
                                         command = std::string(cmd), inv = std::move(invocation)]() mutable {
      auto outcome = ((*self).*body)(app, command, inv, grant);
      if (outcome) inv.reply.resolve(std::move(*outcome));
      else inv.reply.reject_text(outcome.error().display());
    });
    return true;
  }

 private:
  template <class... P>
  static auto take(const std::string& command, const AppHandle& app, const Invocation& inv, P... params) {
    return detail::take_all(command, std::tuple<P...>(params...), app, inv);
  }

  Outcome exists(const AppHandle& app, const std::string& command, const Invocation& inv, const acl::Grant& grant) {
    auto args = take(command, app, inv, arg<std::string>("path"));
    if (!args) return std::unexpected(invalid_args(std::move(args.error())));
    auto path = scoped_path(app, grant, std::get<0>(*args));
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    return fs::exists(*path, ec) ? "true" : "false";
  }

  Outcome mkdir(const AppHandle& app, const std::string& command, const Invocation& inv, const acl::Grant& grant) {
    auto args = take(command, app, inv, arg<std::string>("path"), arg<std::optional<MkdirOptions>>("options"));
    if (!args) return std::unexpected(invalid_args(std::move(args.error())));
    auto path = scoped_path(app, grant, std::get<0>(*args));
    if (!path) return std::unexpected(path.error());
    const auto& options = std::get<1>(*args);
    const bool recursive = options && options->recursive.value_or(false);
    if (!recursive) {
      if (auto ec = make_one_dir(*path, false)) return std::unexpected(io_error("create directory", *path, ec));
      return "null";
    }
    // Every folder made on the way is a path the command touches: none may
    // lie outside the scope (the parents of the application data folder, say).
    const auto real_vars = real_path_variables(app);
    fs::path partial;
    for (const auto& part : *path) {
      partial /= part;
      if (partial == partial.root_path()) continue;
      std::error_code ec;
      if (fs::is_directory(partial, ec)) continue;
      if (!acl::check_fs_path(grant, real_vars, partial.string()))
        return std::unexpected(refused(acl::AclError{acl::ErrorKind::ForbiddenPath, std::get<0>(*args)}));
      if (auto made = make_one_dir(partial, true)) return std::unexpected(io_error("create directory", *path, made));
    }
    return "null";
  }

  Outcome read_dir(const AppHandle& app, const std::string& command, const Invocation& inv, const acl::Grant& grant) {
    auto args = take(command, app, inv, arg<std::string>("path"));
    if (!args) return std::unexpected(invalid_args(std::move(args.error())));
    auto path = scoped_path(app, grant, std::get<0>(*args));
    if (!path) return std::unexpected(path.error());
    struct Entry {
      std::string name;
      fs::file_type type;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      const auto status = it->symlink_status(type_ec);
      entries.push_back({it->path().filename().string(), type_ec ? fs::file_type::unknown : status.type()});
    }
    if (ec) return std::unexpected(io_error("read directory", *path, ec));
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& e : entries) {
      w.begin_object();
      w.key("name");
      w.string(support::utf8::lossy(e.name));
      w.key("isDirectory");
      w.boolean(e.type == fs::file_type::directory);
      w.key("isFile");
      w.boolean(e.type == fs::file_type::regular);
      w.key("isSymlink");
      w.boolean(e.type == fs::file_type::symlink);
      w.end_object();
    }
    w.end_array();
    return out;
  }

  Outcome read_file(const AppHandle& app, const std::string& command, const Invocation& inv, const acl::Grant& grant) {
    auto args = take(command, app, inv, arg<std::string>("path"));
    if (!args) return std::unexpected(invalid_args(std::move(args.error())));
    auto path = scoped_path(app, grant, std::get<0>(*args));
    if (!path) return std::unexpected(path.error());
    auto bytes = read_whole(*path);
    if (!bytes) return std::unexpected(bytes.error());
    return json_string(support::base64_encode(std::string_view(*bytes)));
  }

  Outcome read_text_file(const AppHandle& app, const std::string& command, const Invocation& inv,
                         const acl::Grant& grant) {
    auto args = take(command, app, inv, arg<std::string>("path"));
    if (!args) return std::unexpected(invalid_args(std::move(args.error())));
    auto path = scoped_path(app, grant, std::get<0>(*args));
    if (!path) return std::unexpected(path.error());
    auto text = read_whole(*path);
    if (!text) return std::unexpected(text.error());
    if (!support::utf8::is_valid(*text))
      return std::unexpected(PluginError{PluginError::Kind::NotText, path->string()});
    return json_string(*text);
  }

  Outcome read_text_file_lines(const AppHandle& app, const std::string& command, const Invocation& inv,
                               const acl::Grant& grant) {
    auto args = take(command, app, inv, arg<std::string>("path"));
    if (!args) return std::unexpected(invalid_args(std::move(args.error())));
    auto path = scoped_path(app, grant, std::get<0>(*args));
    if (!path) return std::unexpected(path.error());
    auto reader = std::make_shared<LineReader>();
    reader->in.open(*path, std::ios::binary);
    if (!reader->in)
      return std::unexpected(io_error("open file", *path, std::error_code(errno, std::generic_category())));
    std::lock_guard lock(mutex_);
    const std::uint32_t rid = next_rid_++;
    readers_.emplace(rid, std::move(reader));
    return std::to_string(rid);
  }

  Outcome read_text_file_lines_next(const AppHandle& app, const std::string& command, const Invocation& inv,
                                    const acl::Grant&) {
    auto args = take(command, app, inv, arg<std::uint32_t>("rid"));
    if (!args) return std::unexpected(invalid_args(std::move(args.error())));
    const std::uint32_t rid = std::get<0>(*args);
    std::shared_ptr<LineReader> reader;
    {
      std::lock_guard lock(mutex_);
      auto it = readers_.find(rid);
      if (it == readers_.end()) return std::unexpected(resource_not_found(rid));
      reader = it->second;
    }
    std::string line;
    bool got = false;
    {
      std::lock_guard lock(reader->mutex);
      got = static_cast<bool>(std::getline(reader->in, line));
    }
    if (!got) {
      std::lock_guard lock(mutex_);
      readers_.erase(rid);
      return "[null,true]";
    }
    if (line.ends_with('\r')) line.pop_back();
    if (!support::utf8::is_valid(line)) {
      std::lock_guard lock(mutex_);
      readers_.erase(rid);
      return std::unexpected(PluginError{PluginError::Kind::NotText});
    }
    return fmt::format("[{},false]", json_string(line));
  }

  // No command that opens a file handle is granted, so no rid names one.
  Outcome read(const AppHandle& app, const std::string& command, const Invocation& inv, const acl::Grant&) {
    auto args = take(command, app, inv, arg<std::uint32_t>("rid"), arg<std::uint64_t>("len"));
    if (!args) return std::unexpected(invalid_args(std::move(args.error())));
    return std::unexpected(resource_not_found(std::get<0>(*args)));
  }

  Outcome write(const AppHandle& app, const std::string& command, const Invocation& inv, const acl::Grant&) {
    auto args = take(command, app, inv, arg<std::uint32_t>("rid"));
    if (!args) return std::unexpected(invalid_args(std::move(args.error())));
    return std::unexpected(resource_not_found(std::get<0>(*args)));
  }

  std::mutex mutex_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, std::shared_ptr<LineReader>> readers_;
};

}  // namespace

std::shared_ptr<Plugin> make_fs_plugin() {
  return std::make_shared<FsPlugin>();
}

}  // namespace kestrin
