// The real binary against described desktops: standard output compared byte
// for byte, standard error line for line, and the exit status.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pellix/cli.hpp"
#include "run_binary.hpp"
#include "test_desktop.hpp"

namespace {

using pellix::testing::Outcome;
using pellix::testing::slurp;

const std::string kFixtures = PELLIX_FIXTURES;

Outcome pellix_on(const std::string& fixture, const std::vector<std::string>& args) {
  return pellix::testing::run_binary(
      PELLIX_BINARY, args,
      {{"KESTRIN_AX_DESKTOP", fixture.empty() ? std::string() : kFixtures + "/" + fixture}, {"KESTRIN_LOG", ""}});
}

TEST(PellixBinary, HelpWithoutArgumentsAndWithEitherFlag) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"--help", "--app"}}) {
    const Outcome run = pellix_on("", args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, pellix::help_text());
    EXPECT_EQ(run.err, "");
  }
}

TEST(PellixBinary, ArgumentErrorsExitOneWithTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--app"}, "--app requires a bundle ID argument (e.g., --app com.microsoft.Word)"},
      {{"-a"}, "--app requires a bundle ID argument (e.g., --app com.microsoft.Word)"},
      {{"--debug-tree"}, "--debug-tree requires a bundle ID argument (e.g., --debug-tree com.microsoft.Word)"},
      {{"--search-text"}, "--search-text requires a bundle ID argument"},
      {{"--debug-role", "org.example.Editor"},
       "--debug-role requires bundle ID and role (e.g., --debug-role com.microsoft.Word AXLayoutArea)"},
      {{"--APP", "org.example.Editor"}, "Unknown argument: --APP"},
      {{"extract"}, "Unknown argument: extract"},
  };
  for (const auto& c : cases) {
    const Outcome run = pellix_on("editor.json", c.args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + c.message + "\nUse --help for usage information.\n");
  }
}

TEST(PellixBinary, AppPrintsThePayloadAndTheSummary) {
  // The window holds a document (its text area): the payload is its text.
  const Outcome run = pellix_on("editor.json", {"--app", "org.example.Editor", "ignored", "words"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, slurp(kFixtures + "/editor_app.out"));
  EXPECT_EQ(run.err,
            "[PELLIX] 🚀 Starting content extraction from org.example.Editor...\n"
            "[PELLIX] ✅ Extraction successful!\n"
            "[PELLIX] 📱 Application: Microsoft Word\n"
            "[PELLIX] 🏷️  Source type: word\n"
            "[PELLIX] 📄 Document: Report 1\n"
            "[PELLIX] 📊 Content length: 29 characters\n");
}

TEST(PellixBinary, ExtractReadsTheFrontmostApplication) {
  const Outcome run = pellix_on("editor.json", {"-e", "anything", "after"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, slurp(kFixtures + "/editor_app.out"));
}

TEST(PellixBinary, ExtractionFailuresExitOneWithNothingOnStandardOutput) {
  struct Case {
    std::string fixture;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      // No such application: the lookup runs out its five seconds (simulated).
      {"editor.json",
       {"--app", "Microsoft Word"},
       "[PELLIX] 🚀 Starting content extraction from Microsoft Word...\n"
       "ERROR [PELLIX] ❌ Application not found: Microsoft Word\n"
       "[PELLIX] ❌ Extraction failed: Application not found: Microsoft Word: NotFound\n"
       "[PELLIX] 💡 Make sure Microsoft Word is running\n"},
      // An application without a window.
      {"editor.json",
       {"--app", "org.example.Notes"},
       "[PELLIX] 🚀 Starting content extraction from org.example.Notes...\n"
       "ERROR [PELLIX] ❌ No focused window found in application: Notes\n"
       "[PELLIX] ❌ Extraction failed: Element not found: No focused window: Ax(-25205)\n"
       "[PELLIX] 💡 Make sure org.example.Notes is running\n"},
      {"untrusted.json",
       {"--extract"},
       "[PELLIX] 🚀 Starting content extraction...\n"
       "ERROR [PELLIX] ❌ Accessibility permission not granted\n"
       "[PELLIX] ❌ Extraction failed: Permission denied: Accessibility permission not granted\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = pellix_on(c.fixture, c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(pellix::testing::without_stamps(run.err), c.err);
  }
}

// Always-blocked applications are never read, by id in any case or as the
// frontmost application, and their selection is never shown.
TEST(PellixBinary, AlwaysBlockedApplicationsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_tail;
  };
  const std::string refused = "Permission denied: {} is never read: it is always blocked from capture";
  auto message = [&](const std::string& id) { return fmt::format(fmt::runtime(refused), id); };
  const std::vector<Case> cases = {
      {{"--app", "org.gnome.Terminal"},
       1,
       "[PELLIX] ❌ Extraction failed: " + message("org.gnome.Terminal") +
           "\n[PELLIX] 💡 Make sure org.gnome.Terminal is running\n"},
      {{"--app", "ORG.GNOME.TERMINAL"},
       1,
       "[PELLIX] ❌ Extraction failed: " + message("ORG.GNOME.TERMINAL") +
           "\n[PELLIX] 💡 Make sure ORG.GNOME.TERMINAL is running\n"},
      {{"--extract"}, 1, "[PELLIX] ❌ Extraction failed: " + message("org.gnome.Terminal") + "\n"},
      {{"--debug-tree", "org.gnome.Terminal"},
       1,
       "[PELLIX] ❌ Failed to get app: " + message("org.gnome.Terminal") + "\n"},
      {{"--selected"}, 0, ""},
  };
  for (const auto& c : cases) {
    const Outcome run = pellix_on("blocked.json", c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_TRUE(run.err.ends_with(c.err_tail)) << run.err;
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
  }
}

TEST(PellixBinary, CheckPermissionsReportsTrust) {
  Outcome run = pellix_on("editor.json", {"-c"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\n  \"enabled\": true,\n  \"message\": \"Accessibility permissions are granted\"\n}\n");
  run = pellix_on("untrusted.json", {"--check-permissions"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "{\n  \"enabled\": false,\n  \"message\": \"Accessibility permissions are NOT granted. Please enable in "
            "System Preferences.\"\n}\n");
}

TEST(PellixBinary, SelectedTextOrItsAbsence) {
  Outcome run = pellix_on("editor.json", {"--selected"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\n  \"has_selection\": true,\n  \"selected_text\": \"Line two\"\n}\n");
  run = pellix_on("untrusted.json", {"-s"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "{\n  \"has_selection\": false,\n  \"message\": \"No text is currently selected\",\n"
            "  \"selected_text\": null\n}\n");
}

TEST(PellixBinary, DebugTreePrintsTheGoldenDump) {
  const Outcome run = pellix_on("editor.json", {"--debug-tree", "org.example.Editor"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, slurp(kFixtures + "/editor_tree.out"));
  EXPECT_EQ(run.err,
            "[PELLIX] 🔍 Getting accessibility tree for org.example.Editor...\n"
            "[PELLIX] ✅ Found app, printing tree (first 10 levels):\n\n");
}

TEST(PellixBinary, DebugRoleDumpsAttributes) {
  const Outcome run = pellix_on("editor.json", {"--debug-role", "org.example.Editor", "AXTextArea"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "=== Element 1 ===\n"
            "Attributes (3):\n"
            "  AXRole = \"AXTextArea\"\n"
            "  AXValue = \"Line one\\nLine two — naïve\"\n"
            "  AXSelectedText = \"Line two\"\n"
            "\n"
            "Parameterized Attributes (2):\n"
            "  AXStringForRange\n"
            "  AXBoundsForRange\n"
            "\n");
  EXPECT_EQ(run.err,
            "[PELLIX] 🔍 Finding AXTextArea elements in org.example.Editor...\n"
            "[PELLIX] ✅ Found 1 elements with role AXTextArea\n\n");
}

TEST(PellixBinary, SearchTextListsLongTexts) {
  const Outcome run = pellix_on("editor.json", {"--search-text", "org.example.Editor"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "AXStaticText.AXValue = \"Toolbar label\"\n"
            "AXStaticText.AXValue = \"  Hello  \"\n"
            "AXStaticText.AXDescription = \"Send message\"\n"
            "AXStaticText.AXDescription = \"Ends in a full stop.\"\n"
            "AXStaticText.AXValue = \"list row\"\n"
            "AXTextArea.AXValue = \"Line one\\nLine two — naïve\"\n"
            "AXGroup.AXValue = \"a group's own value\"\n");
}

TEST(PellixBinary, DiagnosticLookupFailure) {
  const Outcome run = pellix_on("editor.json", {"-d", "org.example.Missing"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "[PELLIX] 🔍 Getting accessibility tree for org.example.Missing...\n"
            "[PELLIX] ❌ Failed to get app: Application not found: org.example.Missing: NotFound\n");
}

TEST(PellixBinary, UnreadableDescriptionIsAPlatformError) {
  Outcome run = pellix::testing::run_binary(PELLIX_BINARY, {"--app", "org.example.Editor"},
                                            {{"KESTRIN_AX_DESKTOP", kFixtures + "/does-not-exist.json"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("[PELLIX] ❌ Extraction failed: Platform error: cannot open the desktop description"),
            std::string::npos)
      << run.err;
}

}  // namespace
