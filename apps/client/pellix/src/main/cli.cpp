#include "pellix/cli.hpp"

#include "../platform/debug.hpp"
#include "../platform/mod.hpp"
#include "pellix/log.hpp"
#include "support/log.hpp"

namespace pellix {

using support::log::Level;
using support::log::recordf;

namespace {

void out(std::string_view text) {
  support::log::write_line(support::log::Stream::out, text);
}
void err(std::string_view line) {
  support::log::write_line(support::log::Stream::err, line);
}
void pellix_line(std::string_view message) {
  support::log::write(pellix::channel::pellix, message);
}

int print_result(const std::expected<ExtractedContent, ExtractionError>& result) {
  if (!result) {
    pellix_line(fmt::format("❌ Extraction failed: {}", result.error()));
    return 1;
  }
  const ExtractedContent& c = *result;
  pellix_line("✅ Extraction successful!");
  pellix_line(fmt::format("📱 Application: {}", c.app_name));
  pellix_line(fmt::format("🏷️  Source type: {}", c.source));
  pellix_line(fmt::format("📄 Document: {}", c.title.value_or("untitled")));
  pellix_line(fmt::format("📊 Content length: {} characters", c.content.size()));
  out(to_json(to_capture_payload(c)));
  return 0;
}

ExtractionError platform_error(const std::string& message) {
  return ExtractionError{ExtractionError::Kind::PlatformError, message};
}

}  // namespace

std::expected<Command, std::string> parse_args(std::span<const std::string> args) {
  if (args.empty()) return Help{};
  const std::string& first = args[0];
  auto second = [&]() -> const std::string* { return args.size() > 1 ? &args[1] : nullptr; };
  if (first == "-c" || first == "--check-permissions") return CheckPermissions{};
  if (first == "-e" || first == "--extract") return Extract{};
  if (first == "-s" || first == "--selected") return Selected{};
  if (first == "-h" || first == "--help") return Help{};
  if (first == "-a" || first == "--app") {
    if (!second()) return std::unexpected("--app requires a bundle ID argument (e.g., --app com.microsoft.Word)");
    return ExtractApp{*second()};
  }
  if (first == "-d" || first == "--debug-tree") {
    if (!second())
      return std::unexpected("--debug-tree requires a bundle ID argument (e.g., --debug-tree com.microsoft.Word)");
    return DebugTree{*second()};
  }
  if (first == "--debug-role") {
    if (args.size() < 3)
      return std::unexpected(
          "--debug-role requires bundle ID and role (e.g., --debug-role com.microsoft.Word AXLayoutArea)");
    return DebugRole{args[1], args[2]};
  }
  if (first == "--search-text") {
    if (!second()) return std::unexpected("--search-text requires a bundle ID argument");
    return SearchText{*second()};
  }
  return std::unexpected("Unknown argument: " + first);
}

std::string help_text() {
  return "pellix - Extract content from desktop applications using Accessibility APIs\n"
         "\n"
         "USAGE:\n"
         "    pellix [OPTIONS]\n"
         "\n"
         "OPTIONS:\n"
         "    -c, --check-permissions    Check if accessibility permissions are granted\n"
         "    -e, --extract              Extract content from the frontmost application\n"
         "    -a, --app <BUNDLE_ID>      Extract content from a specific app by bundle ID\n"
         "    -d, --debug-tree <BUNDLE_ID>  Print accessibility tree for debugging\n"
         "    -s, --selected             Get currently selected text\n"
         "    -h, --help                 Print this help message\n"
         "\n"
         "BUNDLE IDs:\n"
         "    com.microsoft.Word         Microsoft Word\n"
         "    com.microsoft.Excel        Microsoft Excel\n"
         "    com.microsoft.Powerpoint   Microsoft PowerPoint\n"
         "    com.microsoft.teams        Microsoft Teams (classic)\n"
         "    com.microsoft.teams2       Microsoft Teams (new)\n"
         "    com.tinyspeck.slackmacgap  Slack\n"
         "    com.apple.iWork.Pages      Apple Pages\n"
         "    com.apple.iWork.Numbers    Apple Numbers\n"
         "    com.apple.iWork.Keynote    Apple Keynote\n"
         "    com.apple.TextEdit         TextEdit\n"
         "\n"
         "OUTPUT:\n"
         "    All output is JSON formatted to stdout.\n"
         "    Errors are written to stderr.\n";
}

int run(std::span<const std::string> args, Services& services) {
  recordf(Level::debug, "pellix starting");
  auto command = parse_args(args);
  if (!command) {
    err("Error: " + command.error());
    err("Use --help for usage information.");
    return 1;
  }
  recordf(Level::debug, "Executing command: {}", debug_form(*command));

  // Opens the desktop for the commands that read one; its failure is the
  // command's failure.
  auto with_context = [&](auto&& body, auto&& on_unavailable) -> int {
    auto desktop = services.desktop();
    if (!desktop) return on_unavailable(desktop.error());
    Context ctx{**desktop, services.clock(**desktop)};
    return body(ctx);
  };

  int status = 0;
  if (std::holds_alternative<Help>(*command)) {
    std::string help = help_text();
    help.pop_back();  // write_line ends the text itself
    out(help);
  } else if (std::holds_alternative<CheckPermissions>(*command)) {
    auto report = [](bool trusted) {
      out(permission_status_json(trusted, trusted ? "Accessibility permissions are granted"
                                                  : "Accessibility permissions are NOT granted. Please enable in "
                                                    "System Preferences."));
      return trusted ? 0 : 1;
    };
    status = with_context([&](Context& ctx) { return report(ctx.desktop.is_trusted()); },
                          [&](const std::string&) { return report(false); });
  } else if (std::holds_alternative<Extract>(*command)) {
    pellix_line("🚀 Starting content extraction...");
    status = with_context([](Context& ctx) { return print_result(ax::extract_frontmost(ctx)); },
                          [](const std::string& e) { return print_result(std::unexpected(platform_error(e))); });
  } else if (auto* app = std::get_if<ExtractApp>(&*command)) {
    pellix_line(fmt::format("🚀 Starting content extraction from {}...", app->bundle_id));
    status = with_context([&](Context& ctx) { return print_result(ax::extract_from_app(ctx, app->bundle_id)); },
                          [](const std::string& e) { return print_result(std::unexpected(platform_error(e))); });
    if (status != 0) pellix_line(fmt::format("💡 Make sure {} is running", app->bundle_id));
  } else if (std::holds_alternative<Selected>(*command)) {
    auto selected = with_context(
        [](Context& ctx) {
          out(selected_text_json(ax::get_selected_text(ctx)));
          return 0;
        },
        [](const std::string&) {
          out(selected_text_json(std::nullopt));
          return 0;
        });
    status = selected;
  } else {
    auto unavailable = [](const std::string& e) {
      pellix_line(fmt::format("❌ Failed to get app: {}", platform_error(e)));
      return 1;
    };
    if (auto* tree = std::get_if<DebugTree>(&*command)) {
      status = with_context([&](Context& ctx) { return ax::debug_tree(ctx, tree->bundle_id); }, unavailable);
    } else if (auto* role = std::get_if<DebugRole>(&*command)) {
      status =
          with_context([&](Context& ctx) { return ax::debug_role(ctx, role->bundle_id, role->role); }, unavailable);
    } else if (auto* search = std::get_if<SearchText>(&*command)) {
      status = with_context([&](Context& ctx) { return ax::search_text(ctx, search->bundle_id); }, unavailable);
    }
  }
  recordf(Level::debug, "Exiting with code: {}", status);
  return status;
}

}  // namespace pellix
