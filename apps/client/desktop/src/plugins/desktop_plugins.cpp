#include "kestrin/plugins/desktop_plugins.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "kestrin/runtime/config.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/runtime/registry_plugin.hpp"
#include "platform/child_process.hpp"
#include "support/files.hpp"
#include "support/regex.hpp"

namespace kestrin {

enum class WindowPositionUnit { Logical, Physical };

namespace {

// A window's refusal, as the page's plugins report it.
PluginError window_error(const ShellError& error) {
  return PluginError{PluginError::Kind::Window, {}, error.display()};
}

std::expected<std::shared_ptr<Window>, PluginError> window_of(const AppHandle& app, const std::string& label) {
  auto window = app.get_window(label);
  if (!window) return std::unexpected(PluginError{PluginError::Kind::WindowNotFound, label});
  return window;
}

// Geometry as the page receives it: whole physical pixels.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  static constexpr std::string_view json_name = "PhysicalPosition";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("x", &PhysicalPosition::x), field("y", &PhysicalPosition::y)};
  }
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr std::string_view json_name = "PhysicalSize";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("width", &PhysicalSize::width), field("height", &PhysicalSize::height)};
  }
};

// A logical measure times the scale factor, rounded and kept within the
// integer's range (NaN gives 0).
template <class I>
I to_physical(double logical, double scale) {
  const double v = std::round(logical * scale);
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// Reads one geometry value of the named window and converts it with the
// window's scale factor.
template <class Out, class Read, class Convert>
auto geometry_command(std::string_view name, Read read, Convert convert) {
  return command(
      name,
      [read, convert](std::string label, AppHandle app) -> std::expected<Out, PluginError> {
        auto w = window_of(app, label);
        if (!w) return std::unexpected(w.error());
        auto scale = (*w)->scale_factor();
        if (!scale) return std::unexpected(window_error(scale.error()));
        auto value = read(**w);
        if (!value) return std::unexpected(window_error(value.error()));
        return convert(*value, *scale);
      },
      arg<std::string>("label"), app_param());
}

PhysicalPosition physical_position(LogicalPosition p, double scale) {
  return {to_physical<std::int32_t>(p.x, scale), to_physical<std::int32_t>(p.y, scale)};
}
PhysicalSize physical_size(LogicalSize s, double scale) {
  return {to_physical<std::uint32_t>(s.width, scale), to_physical<std::uint32_t>(s.height, scale)};
}

}  // namespace
}  // namespace kestrin

namespace support::json {
template <>
struct EnumNames<kestrin::WindowPositionUnit> {
  static constexpr std::array<std::string_view, 2> names{"Logical", "Physical"};
};
}  // namespace support::json

namespace kestrin {
namespace {

// The position "set_position" takes: {type: "Logical" | "Physical", x, y}.
struct PositionArg {
  WindowPositionUnit type = WindowPositionUnit::Logical;
  double x = 0;
  double y = 0;
  static constexpr std::string_view json_name = "Position";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("type", &PositionArg::type), field("x", &PositionArg::x), field("y", &PositionArg::y)};
  }
};

class WindowPlugin final : public RegistryPlugin {
 public:
  WindowPlugin() {
    registry_.add(command(
        "is_maximized",
        [](std::string label, AppHandle app) -> std::expected<bool, PluginError> {
          auto w = window_of(app, label);
          if (!w) return std::unexpected(w.error());
          auto r = (*w)->is_maximized();
          if (!r) return std::unexpected(window_error(r.error()));
          return *r;
        },
        arg<std::string>("label"), app_param()));
    registry_.add(command(
        "maximize",
        [](std::string label, AppHandle app) -> std::expected<void, PluginError> {
          auto w = window_of(app, label);
          if (!w) return std::unexpected(w.error());
          if (auto r = (*w)->maximize(); !r) return std::unexpected(window_error(r.error()));
          return {};
        },
        arg<std::string>("label"), app_param()));
    registry_.add(command(
        "unmaximize",
        [](std::string label, AppHandle app) -> std::expected<void, PluginError> {
          auto w = window_of(app, label);
          if (!w) return std::unexpected(w.error());
          if (auto r = (*w)->unmaximize(); !r) return std::unexpected(window_error(r.error()));
          return {};
        },
        arg<std::string>("label"), app_param()));
    registry_.add(geometry_command<PhysicalPosition>(
        "outer_position", [](const Window& w) { return w.outer_position(); }, physical_position));
    registry_.add(geometry_command<PhysicalPosition>(
        "inner_position", [](const Window& w) { return w.inner_position(); }, physical_position));
    registry_.add(geometry_command<PhysicalSize>(
        "outer_size", [](const Window& w) { return w.outer_size(); }, physical_size));
    registry_.add(geometry_command<PhysicalSize>(
        "inner_size", [](const Window& w) { return w.inner_size(); }, physical_size));
    registry_.add(command(
        "scale_factor",
        [](std::string label, AppHandle app) -> std::expected<double, PluginError> {
          auto w = window_of(app, label);
          if (!w) return std::unexpected(w.error());
          auto r = (*w)->scale_factor();
          if (!r) return std::unexpected(window_error(r.error()));
          return *r;
        },
        arg<std::string>("label"), app_param()));
    registry_.add(command(
        "set_position",
        [](std::string label, PositionArg value, AppHandle app) -> std::expected<void, PluginError> {
          auto w = window_of(app, label);
          if (!w) return std::unexpected(w.error());
          LogicalPosition target{value.x, value.y};
          if (value.type == WindowPositionUnit::Physical) {
            auto scale = (*w)->scale_factor();
            if (!scale) return std::unexpected(window_error(scale.error()));
            if (!(*scale > 0)) return std::unexpected(PluginError{PluginError::Kind::NoScaleFactor, label});
            target = {value.x / *scale, value.y / *scale};
          }
          if (auto r = (*w)->set_position(target); !r) return std::unexpected(window_error(r.error()));
          return {};
        },
        arg<std::string>("label"), arg<PositionArg>("value"), app_param()));
    registry_.add(command(
        "start_dragging",
        [](std::string label, AppHandle app) -> std::expected<void, PluginError> {
          auto w = window_of(app, label);
          if (!w) return std::unexpected(w.error());
          if (auto r = (*w)->start_dragging(); !r) return std::unexpected(window_error(r.error()));
          return {};
        },
        arg<std::string>("label"), app_param()));
  }
  [[nodiscard]] std::string_view name() const override { return "window"; }
};

class ShellPlugin final : public RegistryPlugin {
 public:
  explicit ShellPlugin(UrlLauncher launcher) {
    auto pattern = std::make_shared<support::Regex>(std::move(*support::Regex::compile(kShellOpenPattern)));
    registry_.add(command(
        "open",
        [pattern, launcher = std::move(launcher)](std::string path) -> std::expected<void, PluginError> {
          if (auto allowed = acl::check_shell_open(*pattern, path); !allowed)
            return std::unexpected(PluginError{PluginError::Kind::Refused, {}, allowed.error().display()});
          if (auto r = launcher(path); !r)
            return std::unexpected(PluginError{PluginError::Kind::Launch, {}, r.error().display()});
          return {};
        },
        arg<std::string>("path")));
  }
  [[nodiscard]] std::string_view name() const override { return "shell"; }
};

std::atomic<bool> restart_flag{false};

class ProcessPlugin final : public RegistryPlugin {
 public:
  ProcessPlugin() {
    registry_.add(command(
        "exit",
        [](std::int32_t code, AppHandle app) -> std::expected<void, PluginError> {
          app.request_exit(code);
          return {};
        },
        arg<std::int32_t>("code"), app_param()));
    registry_.add(command(
        "restart",
        [](AppHandle app) -> std::expected<void, PluginError> {
          restart_flag = true;
          app.request_exit(0);
          return {};
        },
        app_param()));
  }
  [[nodiscard]] std::string_view name() const override { return "process"; }
};

ShellResult<void> replace_file(const std::filesystem::path& path, const std::string& text);

class AutostartPlugin final : public RegistryPlugin {
 public:
  explicit AutostartPlugin(std::shared_ptr<Autostart> autostart) {
    registry_.add(command("enable", [autostart]() -> std::expected<void, PluginError> { return autostart->enable(); }));
    registry_.add(
        command("disable", [autostart]() -> std::expected<void, PluginError> { return autostart->disable(); }));
    registry_.add(
        command("is_enabled", [autostart]() -> std::expected<bool, PluginError> { return autostart->is_enabled(); }));
  }
  [[nodiscard]] std::string_view name() const override { return "autostart"; }
};

// Writes `text` to a temporary file beside `path` and renames it into place;
// desktop entries are read by the session, so they are not private.
ShellResult<void> replace_file(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ShellError{fmt::format("{}: {}", path.parent_path().string(), ec.message())});
  if (auto ok = support::replace_file(path, text, 0644); !ok)
    return std::unexpected(ShellError{fmt::format("{}: cannot be written: {}", path.string(), ok.error().message())});
  return {};
}

constexpr std::string_view kHandlerEntry = "kestrin-url-handler.desktop";
constexpr std::string_view kSchemeMime = "x-scheme-handler/kestrin";

}  // namespace

std::shared_ptr<Plugin> make_window_plugin() {
  return std::make_shared<WindowPlugin>();
}
std::shared_ptr<Plugin> make_process_plugin() {
  return std::make_shared<ProcessPlugin>();
}
bool restart_requested() {
  return restart_flag;
}
Autostart::Autostart(std::filesystem::path config_home, std::filesystem::path executable)
    : entry_(config_home / "autostart" / "kestrin.desktop"), executable_(std::move(executable)) {}

std::expected<bool, PluginError> Autostart::is_enabled() const {
  std::error_code ec;
  const bool present = std::filesystem::is_regular_file(entry_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return std::unexpected(PluginError{PluginError::Kind::File, entry_.string(), ec.message()});
  return present;
}

std::expected<void, PluginError> Autostart::enable() const {
  std::string exec = desktop_exec_line(executable_);
  exec.resize(exec.size() - 3);  // no link argument at login
  const std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Kestrin\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec);
  if (auto ok = replace_file(entry_, text); !ok)
    return std::unexpected(PluginError{PluginError::Kind::File, {}, ok.error().display()});
  return {};
}

std::expected<void, PluginError> Autostart::disable() const {
  std::error_code ec;
  std::filesystem::remove(entry_, ec);
  if (ec) return std::unexpected(PluginError{PluginError::Kind::File, entry_.string(), ec.message()});
  return {};
}

std::shared_ptr<Plugin> make_autostart_plugin(std::shared_ptr<Autostart> autostart) {
  return std::make_shared<AutostartPlugin>(std::move(autostart));
}

namespace {

// The handlers xdg-open runs that have not ended yet, so that the program's
// end can end them too.
struct LaunchedHandlers {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<platform::Child>> running;
  std::uint64_t next = 0;
  bool ended = false;
};

LaunchedHandlers& launched_handlers() {
  // Never destroyed: reaper threads may still hold it while the process exits.
  static auto* handlers = new LaunchedHandlers;
  return *handlers;
}

}  // namespace

UrlLauncher xdg_open_launcher() {
  return [](const std::string& url) -> ShellResult<void> {
    platform::ChildOptions options;
    options.program = "xdg-open";
    options.args = {url};
    options.stdout_mode = platform::StreamMode::inherit;
    options.stderr_mode = platform::StreamMode::inherit;
    auto started = platform::Child::start(options);
    if (!started) return std::unexpected(ShellError{fmt::format("cannot run xdg-open: {}", started.error().reason)});
    std::shared_ptr<platform::Child> child = std::move(*started);
    auto& handlers = launched_handlers();
    std::uint64_t number = 0;
    {
      std::lock_guard lock(handlers.mutex);
      if (handlers.ended) {
        (void)child->kill_group();
        return std::unexpected(ShellError{"the program is ending"});
      }
      number = handlers.next++;
      handlers.running.emplace(number, child);
    }
    // Reaped in the background; the handler it starts may keep running once
    // xdg-open has ended (it is then the desktop's, and left alone).
    std::thread([child, number] {
      child->wait();
      auto& h = launched_handlers();
      std::lock_guard lock(h.mutex);
      h.running.erase(number);
    }).detach();
    return {};
  };
}

void end_launched_handlers() {
  std::map<std::uint64_t, std::shared_ptr<platform::Child>> running;
  {
    auto& handlers = launched_handlers();
    std::lock_guard lock(handlers.mutex);
    handlers.ended = true;
    running.swap(handlers.running);
  }
  for (auto& [number, child] : running) (void)child->kill_group();
}

std::shared_ptr<Plugin> make_shell_plugin(UrlLauncher launcher) {
  return std::make_shared<ShellPlugin>(std::move(launcher));
}

std::string desktop_exec_line(const std::filesystem::path& executable) {
  // Quoted as one argument: inside the quotes ", `, $ and \ take a backslash;
  // the key's value then doubles every backslash, and % is written %%.
  std::string quoted = "\"";
  for (char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value + " %u";
}

ShellResult<void> register_scheme_handler(const std::filesystem::path& data_home,
                                          const std::filesystem::path& config_home,
                                          const std::filesystem::path& executable) {
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Kestrin\nExec={}\nTerminal=false\nNoDisplay=true\n"
      "MimeType={};\n",
      desktop_exec_line(executable), kSchemeMime);
  if (auto ok = replace_file(data_home / "applications" / kHandlerEntry, entry); !ok) return ok;

  // mimeapps.list: our line in [Default Applications], everything else kept.
  const std::filesystem::path list = config_home / "mimeapps.list";
  std::vector<std::string> lines;
  {
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::string ours = fmt::format("{}={};", kSchemeMime, kHandlerEntry);
  bool in_defaults = false, placed = false;
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with("[")) {
      if (in_defaults && !placed) {
        out.push_back(ours);
        placed = true;
      }
      in_defaults = line == "[Default Applications]";
    } else if (in_defaults && line.starts_with(std::string(kSchemeMime) + "=")) {
      if (!placed) out.push_back(ours);
      placed = true;
      continue;
    }
    out.push_back(line);
  }
  if (in_defaults && !placed) {
    out.push_back(ours);
    placed = true;
  }
  if (!placed) {
    if (!out.empty() && !out.back().empty()) out.emplace_back();
    out.emplace_back("[Default Applications]");
    out.push_back(ours);
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return replace_file(list, text);
}

}  // namespace kestrin
