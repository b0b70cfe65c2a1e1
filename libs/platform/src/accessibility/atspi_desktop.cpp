// The accessibility layer over AT-SPI 2. Roles are mapped to the names the
// readers use; password fields are never read (their role reads as
// "AXSecureTextField" and their text, value and selection are unsupported);
// every D-Bus call is bounded by the call time-out, and once a call of a walk
// has timed out (an application that stopped answering) the rest of that
// walk's reads fail at once instead of each waiting out its own time-out;
// children lists are cut to the limits before they are fetched.
//
// Linux has no per-application switch that turns a toolkit's accessibility
// on; the session's own switch (the accessibility bus's "IsEnabled" status,
// which Chromium and Electron programs consult when they start) stands in
// for it. Setting "AXManualAccessibility" on an application turns that
// switch on only when it is off and the application's windows show no text
// at all; setting it on the whole desktop (for a program that shows a window
// but is not on the accessibility bus) only when it is off. Each time it is
// turned on one log line says so; it is never turned off. Reading it on an
// application answers the switch's state.
//
// A window's "AXDocument" is the address of the document it shows, from
// the first element below it that offers the Document interface with one of
// the address attributes ("DocURL", "URI", "URL").
#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "platform/accessibility.hpp"
#include "platform/app_identity.hpp"
#include "platform/proc.hpp"
#include "platform/window_server.hpp"
#include "support/log.hpp"

namespace platform::ax {
namespace {

// Longest text handed out for one element, in characters.
constexpr int kMaxTextCharacters = 1 << 20;
// How deep the search for the focused element goes below a window.
constexpr int kFocusSearchDepth = 64;
// How far below a window the document and content searches look.
constexpr int kSearchDepth = 40;
constexpr std::size_t kSearchNodes = 4000;
// The document attributes that hold the document's address, in the order
// they are asked for.
constexpr std::array<const char*, 3> kDocumentAddressKeys = {"DocURL", "URI", "URL"};

struct GErrorGuard {
  GError* error = nullptr;
  ~GErrorGuard() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
  // libatspi passes D-Bus failures on with their message only: a call that
  // got no answer in time says so in it.
  [[nodiscard]] bool timed_out() const {
    if (error == nullptr) return false;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
      return true;
    const std::string_view message = error->message == nullptr ? "" : error->message;
    return message.find("NoReply") != std::string_view::npos ||
           message.find("Did not receive a reply") != std::string_view::npos ||
           message.find("Timeout") != std::string_view::npos || message.find("timed out") != std::string_view::npos;
  }
  [[nodiscard]] Code code() const {
    if (error == nullptr) return Code::failure;
    if (timed_out()) return Code::cannot_complete;
    if (error->domain == G_DBUS_ERROR) return Code::invalid_element;
    return Code::failure;
  }
};

class AtspiElement final : public ElementHandle {
 public:
  // Takes over one reference; null stands for the whole desktop.
  explicit AtspiElement(AtspiAccessible* handle) : accessible(handle) {}
  ~AtspiElement() override {
    if (accessible != nullptr) g_object_unref(accessible);
  }
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;
  AtspiAccessible* accessible;
  // An element's role does not change: asked once per handle.
  mutable std::optional<AtspiRole> role;
  // Set on an application element that stands for one of the applications
  // of a process: the titles of that application's windows, the only
  // windows of the element.
  std::shared_ptr<const std::set<std::string>> window_titles;
};

Element wrap(AtspiAccessible* accessible) {
  return std::make_shared<AtspiElement>(accessible);
}

std::string name_of(AtspiAccessible* a) {
  GErrorGuard error;
  gchar* name = atspi_accessible_get_name(a, error.out());
  std::string out = name == nullptr ? std::string() : std::string(name);
  g_free(name);
  return out;
}

// Whether a top-level child of an application element is one of its windows.
bool one_of(const std::set<std::string>* titles, AtspiAccessible* window) {
  return titles == nullptr || titles->contains(name_of(window));
}

template <typename T>
struct Unref {
  T* object;
  ~Unref() {
    if (object != nullptr) g_object_unref(object);
  }
};

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (set == nullptr) return false;
  const bool has = atspi_state_set_contains(set, state) != FALSE;
  g_object_unref(set);
  return has;
}

// What a tab button holds besides its page: its label, icon and close
// button.
bool is_tab_decoration(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
    case ATSPI_ROLE_PUSH_BUTTON: return true;
    default: return false;
  }
}

bool holds_shown_page(AtspiAccessible* tab) {
  if (!has_state(tab, ATSPI_STATE_SELECTED)) return false;
  GErrorGuard error;
  const gint count = atspi_accessible_get_child_count(tab, error.out());
  if (error.error != nullptr) return false;
  // A tab holds one page; its decorations are few.
  for (gint i = 0; i < std::min(count, 8); ++i) {
    GErrorGuard child_error;
    Unref<AtspiAccessible> child{atspi_accessible_get_child_at_index(tab, i, child_error.out())};
    if (child.object == nullptr) continue;
    GErrorGuard role_error;
    const AtspiRole role = atspi_accessible_get_role(child.object, role_error.out());
    if (role_error.error == nullptr && !is_tab_decoration(role)) return true;
  }
  return false;
}

// GTK 4 keeps a notebook's pages beside its tab buttons, each page a panel
// labelled by its tab: the page of a tab that is not selected is not shown.
bool page_of_hidden_tab(AtspiAccessible* panel) {
  GErrorGuard error;
  GArray* relations = atspi_accessible_get_relation_set(panel, error.out());
  if (relations == nullptr) return false;
  bool hidden = false;
  for (guint i = 0; i < relations->len; ++i) {
    AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
    if (!hidden && atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY) {
      for (gint t = 0; t < atspi_relation_get_n_targets(relation) && !hidden; ++t) {
        Unref<AtspiAccessible> target{atspi_relation_get_target(relation, t)};
        if (target.object == nullptr) continue;
        GErrorGuard role_error;
        const AtspiRole role = atspi_accessible_get_role(target.object, role_error.out());
        hidden = role_error.error == nullptr && role == ATSPI_ROLE_PAGE_TAB &&
                 !has_state(target.object, ATSPI_STATE_SELECTED);
      }
    }
    g_object_unref(relation);
  }
  g_array_free(relations, TRUE);
  return hidden;
}

std::string_view role_name(AtspiAccessible* a, AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
    case ATSPI_ROLE_FONT_CHOOSER: return "AXWindow";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_ACCELERATOR_LABEL:
    case ATSPI_ROLE_DESCRIPTION_TERM:
    case ATSPI_ROLE_DESCRIPTION_VALUE: return "AXStaticText";
    case ATSPI_ROLE_TEXT: return has_state(a, ATSPI_STATE_MULTI_LINE) ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_TERMINAL: return "AXTextArea";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_EDITBAR:
    case ATSPI_ROLE_AUTOCOMPLETE: return "AXTextField";
    case ATSPI_ROLE_PASSWORD_TEXT: return "AXSecureTextField";
    case ATSPI_ROLE_DOCUMENT_WEB: return "AXWebArea";
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL: return "AXDocument";
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION: return "AXLayoutArea";
    // A heading holds its own text here (no static text inside it).
    case ATSPI_ROLE_HEADING: return "AXStaticText";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "AXButton";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU: return "AXMenu";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return "AXMenuItem";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_SLIDER:
    case ATSPI_ROLE_SCROLL_BAR:
    case ATSPI_ROLE_DIAL: return "AXSlider";
    // A toolkit's page tab either holds its page (GTK 3's notebook, where
    // the tab list holds the tabs and each tab the page it shows) or is the
    // tab's own button beside the pages (GTK 4, LibreOffice): a tab holding
    // the shown page is a container whose content is read, a tab button or
    // the tab of a page not shown is left out like a tab button.
    case ATSPI_ROLE_PAGE_TAB: return holds_shown_page(a) ? "AXGroup" : "AXTab";
    case ATSPI_ROLE_PANEL: return page_of_hidden_tab(a) ? "AXTab" : "AXGroup";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXGroup";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
    case ATSPI_ROLE_DESCRIPTION_LIST: return "AXList";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE: return "AXOutline";
    // A split pane holds the panes on either side of its divider (an
    // editor's side panel and document): a container, not the divider.
    case ATSPI_ROLE_SPLIT_PANE: return "AXSplitGroup";
    case ATSPI_ROLE_SEPARATOR: return "AXSplitter";
    // An info bar is a message about the window (an editor's warning
    // banner), kept out of the content like a status bar.
    case ATSPI_ROLE_STATUS_BAR:
    case ATSPI_ROLE_INFO_BAR: return "AXStatusBar";
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON: return "AXRadioButton";
    case ATSPI_ROLE_COMBO_BOX: return "AXPopUpButton";
    case ATSPI_ROLE_TABLE: return "AXTable";
    case ATSPI_ROLE_TABLE_ROW: return "AXRow";
    case ATSPI_ROLE_TABLE_CELL: return "AXCell";
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER: return "AXColumn";
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TREE_ITEM: return "AXRow";
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT: return "AXScrollArea";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
    case ATSPI_ROLE_ANIMATION: return "AXImage";
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR: return "AXProgressIndicator";
    case ATSPI_ROLE_UNKNOWN:
    case ATSPI_ROLE_INVALID: return "AXUnknown";
    default: return "AXGroup";
  }
}

class AtspiDesktop final : public Desktop {
 public:
  explicit AtspiDesktop(AtspiOptions options)
      : Desktop(options.limits), options_(options), entries_(DesktopEntries::from_environment()) {}

  bool is_trusted() override {
    // Trusted when the accessibility bus answers and its registry lists the
    // desktop.
    if (!bus_answers()) return false;
    Unref<AtspiAccessible> desktop{atspi_get_desktop(0)};
    if (desktop.object == nullptr) return false;
    GErrorGuard error;
    atspi_accessible_get_child_count(desktop.object, error.out());
    return error.error == nullptr;
  }

  std::vector<RunningApplication> running_applications() override {
    std::vector<RunningApplication> out;
    listed_windows_ = shown_windows();
    const auto& windows = listed_windows_;
    for (AtspiAccessible* app : applications()) {
      Unref<AtspiAccessible> guard{app};
      GErrorGuard error;
      const guint pid = atspi_accessible_get_process_id(app, error.out());
      if (error.error != nullptr || pid == 0) continue;
      for (auto& id : identities(static_cast<pid_t>(pid), windows))
        out.push_back({std::move(id), static_cast<pid_t>(pid)});
    }
    return out;
  }

  std::expected<Element, Code> application_as(pid_t pid, std::string_view id) override {
    auto app = application(pid);
    if (!app) return app;
    // The windows of the listing that named the process, so that the
    // element stands for what the look-up found.
    auto titles = std::make_shared<std::set<std::string>>();
    for (const auto& window : listed_windows_.empty() ? shown_windows() : listed_windows_)
      if (window.pid == pid && window.app_id == id && holds_document(window)) titles->insert(window.title);
    // The element keeps the windows the window server shows under this id
    // (not the windows of the process's other applications, nor one still
    // being made); where none of its windows bears such a title (a toolkit
    // that names its windows apart from their titles) it keeps them all.
    auto* whole = static_cast<const AtspiElement*>(app->get());
    if (titles->empty() || titled_apart(whole->accessible, *titles)) return app;
    auto scoped = std::make_shared<AtspiElement>(static_cast<AtspiAccessible*>(g_object_ref(whole->accessible)));
    scoped->window_titles = std::move(titles);
    return Element(std::move(scoped));
  }

  std::expected<Element, Code> application(pid_t pid) override {
    std::optional<Element> found;
    for (AtspiAccessible* app : applications()) {
      if (!found) {
        GErrorGuard error;
        if (static_cast<pid_t>(atspi_accessible_get_process_id(app, error.out())) == pid && error.error == nullptr) {
          found = wrap(app);
          continue;
        }
      }
      g_object_unref(app);
    }
    if (!found) return std::unexpected(Code::invalid_element);
    return *found;
  }

  std::optional<pid_t> pid_of(const Element& element) override {
    AtspiAccessible* a = accessible(element);
    if (a == nullptr) return std::nullopt;
    GErrorGuard error;
    const guint pid = atspi_accessible_get_process_id(a, error.out());
    if (error.error != nullptr || pid == 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  Element system_wide() override { return wrap(nullptr); }

  std::expected<std::vector<std::string>, Code> attribute_names(const Element& element) override {
    AtspiAccessible* a = accessible(element);
    if (a == nullptr) return std::vector<std::string>{"AXRole", "AXFocusedApplication", "AXFocusedUIElement"};
    auto known = role_of(element);
    if (!known) return std::unexpected(known.error());
    const AtspiRole role = *known;
    std::vector<std::string> names = {"AXRole", "AXTitle", "AXDescription"};
    const bool secret = role == ATSPI_ROLE_PASSWORD_TEXT;
    Unref<AtspiText> text{secret ? nullptr : atspi_accessible_get_text_iface(a)};
    Unref<AtspiValue> value{secret ? nullptr : atspi_accessible_get_value_iface(a)};
    if (text.object != nullptr || value.object != nullptr) names.emplace_back("AXValue");
    if (text.object != nullptr) names.emplace_back("AXSelectedText");
    if (role == ATSPI_ROLE_APPLICATION) names.emplace_back("AXFocusedWindow");
    if (role == ATSPI_ROLE_APPLICATION) names.emplace_back("AXManualAccessibility");
    if (role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG)
      names.emplace_back("AXDocument");
    names.emplace_back("AXChildren");
    return names;
  }

  std::expected<std::vector<std::string>, Code> parameterized_attribute_names(const Element&) override {
    return std::vector<std::string>{};
  }

  std::expected<void, Code> set_attribute(const Element& element, std::string_view name, const Value& value) override {
    AtspiAccessible* a = accessible(element);
    const auto* wanted = std::get_if<bool>(&value);
    if (name != "AXManualAccessibility") return std::unexpected(Code::attribute_unsupported);
    if (a != nullptr) {
      auto role = role_of(element);
      if (!role) return std::unexpected(role.error());
      if (*role != ATSPI_ROLE_APPLICATION) return std::unexpected(Code::attribute_unsupported);
    }
    // Only ever on: the switch is the whole session's, and one the user set
    // is theirs.
    if (wanted == nullptr || !*wanted) return std::unexpected(Code::illegal_argument);
    auto enabled = session_switch();
    if (!enabled) return std::unexpected(enabled.error());
    if (*enabled) return {};
    std::string reason = "a program shows a window but is not on the accessibility bus";
    if (a != nullptr) {
      if (shows_text(a)) return {};
      GErrorGuard error;
      reason = "the windows of process " + std::to_string(atspi_accessible_get_process_id(a, error.out())) +
               " show no content";
    }
    if (auto set = set_session_switch(); !set) return set;
    support::log::recordf(support::log::Level::info,
                          "[AX] Turned the session's accessibility on (org.a11y.Status IsEnabled): {}", reason);
    return {};
  }

  bool shows_window_without_tree(std::string_view id) override {
    std::set<pid_t> on_bus;
    for (AtspiAccessible* app : applications()) {
      GErrorGuard error;
      const guint pid = atspi_accessible_get_process_id(app, error.out());
      if (error.error == nullptr) on_bus.insert(static_cast<pid_t>(pid));
      g_object_unref(app);
    }
    for (const auto& window : shown_windows())
      if (window.app_id == id && window.pid > 0 && !on_bus.contains(window.pid)) return true;
    return false;
  }

 protected:
  void walk_started() noexcept override { stalled_ = false; }

  std::expected<Value, Code> read_attribute(const Element& element, std::string_view name) override {
    if (stalled_) return std::unexpected(Code::cannot_complete);
    auto value = read_attribute_once(element, name);
    if (!value && value.error() == Code::cannot_complete) stalled_ = true;
    return value;
  }

  std::expected<Value, Code> read_attribute_once(const Element& element, std::string_view name) {
    AtspiAccessible* a = accessible(element);
    if (a == nullptr) return read_system_wide(name);
    auto known = role_of(element);
    if (!known) return std::unexpected(known.error());
    const AtspiRole role = *known;
    const bool secret = role == ATSPI_ROLE_PASSWORD_TEXT;
    const std::set<std::string>* windows = static_cast<const AtspiElement*>(element.get())->window_titles.get();
    GErrorGuard error;

    if (name == "AXRole") return Value(std::string(role_name(a, role)));
    if (name == "AXTitle") return owned_string(atspi_accessible_get_name(a, error.out()), error);
    if (name == "AXDescription") return owned_string(atspi_accessible_get_description(a, error.out()), error);
    if (name == "AXChildren") return read_children(a, windows);
    if (name == "AXValue") {
      if (secret) return std::unexpected(Code::attribute_unsupported);
      if (auto text = read_text(a)) return text;
      Unref<AtspiValue> value{atspi_accessible_get_value_iface(a)};
      if (value.object == nullptr) return std::unexpected(Code::attribute_unsupported);
      const double current = atspi_value_get_current_value(value.object, error.out());
      if (error.error != nullptr) return std::unexpected(error.code());
      return Value(Number{current});
    }
    if (name == "AXSelectedText") {
      if (secret) return std::unexpected(Code::attribute_unsupported);
      return read_selection(a);
    }
    if (name == "AXFocusedWindow") {
      if (role != ATSPI_ROLE_APPLICATION) return std::unexpected(Code::attribute_unsupported);
      if (AtspiAccessible* window = focused_window(a, windows)) return Value(wrap(window));
      return std::unexpected(Code::no_value);
    }
    if (name == "AXDocument") {
      if (role == ATSPI_ROLE_APPLICATION) return std::unexpected(Code::attribute_unsupported);
      if (auto address = document_address(a)) return Value(std::move(*address));
      if (stalled_) return std::unexpected(Code::cannot_complete);
      return std::unexpected(Code::no_value);
    }
    if (name == "AXManualAccessibility") {
      if (role != ATSPI_ROLE_APPLICATION) return std::unexpected(Code::attribute_unsupported);
      auto enabled = session_switch();
      if (!enabled) return std::unexpected(enabled.error());
      return Value(*enabled);
    }
    return std::unexpected(Code::attribute_unsupported);
  }

 private:
  static std::expected<AtspiRole, Code> role_of(const Element& element) {
    const auto* e = static_cast<const AtspiElement*>(element.get());
    if (!e->role) {
      GErrorGuard error;
      const AtspiRole role = atspi_accessible_get_role(e->accessible, error.out());
      if (error.error != nullptr) return std::unexpected(error.code());
      e->role = role;
    }
    return *e->role;
  }

  static AtspiAccessible* accessible(const Element& element) {
    auto* e = dynamic_cast<const AtspiElement*>(element.get());
    return e == nullptr ? nullptr : e->accessible;
  }

  static std::expected<Value, Code> owned_string(gchar* text, GErrorGuard& error) {
    if (error.error != nullptr) return std::unexpected(error.code());
    std::string out = text == nullptr ? std::string() : std::string(text);
    g_free(text);
    return Value(std::move(out));
  }

  bool bus_answers() {
    // A bus named directly needs no asking; the registry check decides.
    if (const char* direct = std::getenv("AT_SPI_BUS_ADDRESS"); direct != nullptr && *direct != '\0') return true;
    GErrorGuard error;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (session == nullptr) return false;
    Unref<GDBusConnection> guard{session};
    GErrorGuard call_error;
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(options_.call_timeout.count()), nullptr, call_error.out());
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // The registry's applications, each with a reference for the caller.
  std::vector<AtspiAccessible*> applications() {
    std::vector<AtspiAccessible*> out;
    Unref<AtspiAccessible> desktop{atspi_get_desktop(0)};
    if (desktop.object == nullptr) return out;
    GErrorGuard error;
    const gint count = atspi_accessible_get_child_count(desktop.object, error.out());
    if (error.error != nullptr) return out;
    for (gint i = 0; i < count && out.size() < limits().max_children; ++i) {
      GErrorGuard child_error;
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop.object, i, child_error.out());
      if (app != nullptr) out.push_back(app);
    }
    return out;
  }

  // Whether the application element's windows were all read and none bears
  // one of the titles. A read that fails (a busy program) or an empty list
  // (the library answers one now and then while the program is busy)
  // answers false.
  bool titled_apart(AtspiAccessible* app, const std::set<std::string>& titles) {
    GErrorGuard error;
    const gint count = atspi_accessible_get_child_count(app, error.out());
    if (error.error != nullptr || count <= 0) return false;
    for (gint i = 0; i < count && static_cast<std::size_t>(i) < limits().max_children; ++i) {
      GErrorGuard child_error;
      Unref<AtspiAccessible> child{atspi_accessible_get_child_at_index(app, i, child_error.out())};
      if (child.object == nullptr) return false;
      GErrorGuard name_error;
      gchar* name = atspi_accessible_get_name(child.object, name_error.out());
      const bool titled = name != nullptr && titles.contains(name);
      g_free(name);
      if (name_error.error != nullptr || titled) return false;
    }
    return true;
  }

  // The shown windows as the window server lists them for the capture
  // router, each named by the platform's one identity function from its own
  // clues; hidden windows (GTK's client leader) are not listed. Empty when
  // no X server answers.
  // Visits `a` and the elements below it breadth-first, within the search
  // bounds, until `visit` answers true; a walk that times out stops.
  bool search_below(AtspiAccessible* a, const std::function<bool(AtspiAccessible*)>& visit) {
    // Each element of the queue holds one reference, given back at the end.
    std::vector<std::pair<AtspiAccessible*, int>> queue = {{static_cast<AtspiAccessible*>(g_object_ref(a)), 0}};
    bool found = false;
    for (std::size_t next = 0; next < queue.size() && !found; ++next) {
      const auto [at, depth] = queue[next];
      if (visit(at)) {
        found = true;
        break;
      }
      if (depth >= kSearchDepth || !search_into(at)) continue;
      GErrorGuard error;
      const gint count = atspi_accessible_get_child_count(at, error.out());
      if (error.timed_out()) {
        stalled_ = true;
        break;
      }
      for (gint i = 0; i < count && static_cast<std::size_t>(i) < limits().max_children && queue.size() < kSearchNodes;
           ++i) {
        GErrorGuard child_error;
        AtspiAccessible* child = atspi_accessible_get_child_at_index(at, i, child_error.out());
        if (child != nullptr) queue.emplace_back(child, depth + 1);
      }
    }
    for (const auto& [held, depth] : queue) g_object_unref(held);
    return found;
  }

  // Whether the searches look below an element: not into a document (its
  // address is its own) nor into tables, lists and trees, whose rows are
  // content and may be many.
  static bool search_into(AtspiAccessible* a) {
    GErrorGuard error;
    switch (atspi_accessible_get_role(a, error.out())) {
      case ATSPI_ROLE_DOCUMENT_FRAME:
      case ATSPI_ROLE_DOCUMENT_TEXT:
      case ATSPI_ROLE_DOCUMENT_WEB:
      case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
      case ATSPI_ROLE_DOCUMENT_PRESENTATION:
      case ATSPI_ROLE_DOCUMENT_EMAIL:
      case ATSPI_ROLE_TABLE:
      case ATSPI_ROLE_TREE_TABLE:
      case ATSPI_ROLE_TREE:
      case ATSPI_ROLE_LIST:
      case ATSPI_ROLE_LIST_BOX: return false;
      default: return true;
    }
  }

  std::optional<std::string> document_address(AtspiAccessible* window) {
    std::optional<std::string> found;
    search_below(window, [&](AtspiAccessible* at) {
      Unref<AtspiDocument> document{atspi_accessible_get_document_iface(at)};
      if (document.object == nullptr) return false;
      GErrorGuard error;
      GHashTable* attributes = atspi_document_get_document_attributes(document.object, error.out());
      if (attributes == nullptr) return false;
      for (const char* key : kDocumentAddressKeys) {
        const auto* address = static_cast<const gchar*>(g_hash_table_lookup(attributes, key));
        if (address != nullptr && *address != '\0') {
          found = address;
          break;
        }
      }
      g_hash_table_unref(attributes);
      return found.has_value();
    });
    return found;
  }

  // Whether any window of the application holds text: more than blanks
  // and the placeholders (U+FFFC) that stand for child elements.
  bool shows_text(AtspiAccessible* app) {
    return search_below(app, [](AtspiAccessible* at) {
      Unref<AtspiText> text{atspi_accessible_get_text_iface(at)};
      if (text.object == nullptr) return false;
      GErrorGuard error;
      gchar* start = atspi_text_get_text(text.object, 0, 256, error.out());
      if (start == nullptr) return false;
      std::string_view rest(start);
      bool shown = false;
      while (!rest.empty() && !shown) {
        if (rest.starts_with("\xEF\xBF\xBC")) rest.remove_prefix(3);
        else if (std::string_view(" \t\r\n").find(rest.front()) != std::string_view::npos) rest.remove_prefix(1);
        else shown = true;
      }
      g_free(start);
      return shown;
    });
  }

  // The accessibility bus's "IsEnabled" status, asked of the session bus.
  std::expected<bool, Code> session_switch() {
    auto reply = call_status("Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"));
    if (!reply) return std::unexpected(reply.error());
    GVariant* boxed = nullptr;
    g_variant_get(*reply, "(v)", &boxed);
    const bool on =
        boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed);
    if (boxed != nullptr) g_variant_unref(boxed);
    g_variant_unref(*reply);
    return on;
  }

  std::expected<void, Code> set_session_switch() {
    auto reply = call_status("Set", g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                             nullptr);
    if (!reply) return std::unexpected(reply.error());
    g_variant_unref(*reply);
    return {};
  }

  std::expected<GVariant*, Code> call_status(const char* method, GVariant* arguments, const GVariantType* reply_type) {
    GErrorGuard error;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (session == nullptr) {
      g_variant_unref(g_variant_ref_sink(arguments));
      return std::unexpected(Code::cannot_complete);
    }
    Unref<GDBusConnection> guard{session};
    GErrorGuard call_error;
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", method, arguments, reply_type,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(options_.call_timeout.count()), nullptr, call_error.out());
    if (reply == nullptr) return std::unexpected(call_error.timed_out() ? Code::cannot_complete : Code::failure);
    return reply;
  }

  std::vector<WindowRecord> shown_windows() {
    if (!windows_) {
      auto opened = open_window_server();
      if (!opened) return {};
      windows_ = std::move(*opened);
    }
    auto list = windows_->windows();
    if (!list) {
      // A lost connection is opened again by the next call.
      if (list.error() == WindowServerError::connection_lost) windows_.reset();
      return {};
    }
    return std::move(*list);
  }

  // The applications a process is: one for each identity among its shown
  // windows, in window order; a process without shown windows is named from
  // the process alone.
  std::vector<std::string> identities(pid_t pid, const std::vector<WindowRecord>& windows) {
    std::vector<std::string> ids;
    for (const auto& window : windows) {
      if (window.pid != pid || window.app_id.empty()) continue;
      if (std::find(ids.begin(), ids.end(), window.app_id) == ids.end()) ids.push_back(window.app_id);
    }
    if (ids.empty()) {
      if (auto id = application_id_of_process(pid, proc_, entries_).id; !id.empty()) ids.push_back(std::move(id));
    }
    return ids;
  }

  // The children of `a` that are visible: toolkits here keep hidden
  // widgets in the tree (a closed side panel, a popover's file list), which
  // are no part of what the window shows. Of an application element that
  // stands for one of its process's applications, only that application's
  // windows.
  std::expected<Value, Code> read_children(AtspiAccessible* a, const std::set<std::string>* windows) {
    GErrorGuard error;
    const gint count = atspi_accessible_get_child_count(a, error.out());
    if (error.error != nullptr) return std::unexpected(error.code());
    std::vector<Element> children;
    const auto wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), limits().max_children);
    for (std::size_t i = 0; i < wanted; ++i) {
      GErrorGuard child_error;
      AtspiAccessible* child = atspi_accessible_get_child_at_index(a, static_cast<gint>(i), child_error.out());
      if (child == nullptr) continue;
      if (has_state(child, ATSPI_STATE_VISIBLE) && one_of(windows, child)) children.push_back(wrap(child));
      else g_object_unref(child);
    }
    return Value(std::move(children));
  }

  std::expected<Value, Code> read_text(AtspiAccessible* a) {
    Unref<AtspiText> text{atspi_accessible_get_text_iface(a)};
    if (text.object == nullptr) return std::unexpected(Code::attribute_unsupported);
    GErrorGuard error;
    const gint count = atspi_text_get_character_count(text.object, error.out());
    if (error.error != nullptr) return std::unexpected(error.code());
    gchar* content = atspi_text_get_text(text.object, 0, std::min(count, kMaxTextCharacters), error.out());
    return owned_string(content, error);
  }

  std::expected<Value, Code> read_selection(AtspiAccessible* a) {
    Unref<AtspiText> text{atspi_accessible_get_text_iface(a)};
    if (text.object == nullptr) return std::unexpected(Code::attribute_unsupported);
    GErrorGuard error;
    const gint selections = atspi_text_get_n_selections(text.object, error.out());
    if (error.error != nullptr) return std::unexpected(error.code());
    if (selections <= 0) return Value(std::string());
    AtspiRange* range = atspi_text_get_selection(text.object, 0, error.out());
    if (range == nullptr) return std::unexpected(error.code());
    const gint start = range->start_offset;
    const gint end = std::min(range->end_offset, start + kMaxTextCharacters);
    g_free(range);
    gchar* selected = atspi_text_get_text(text.object, start, end, error.out());
    return owned_string(selected, error);
  }

  // Dialogs and the choosers serve a window; they never hold its document.
  static bool serves_another_window(AtspiAccessible* window) {
    GErrorGuard error;
    switch (atspi_accessible_get_role(window, error.out())) {
      case ATSPI_ROLE_DIALOG:
      case ATSPI_ROLE_ALERT:
      case ATSPI_ROLE_FILE_CHOOSER:
      case ATSPI_ROLE_COLOR_CHOOSER:
      case ATSPI_ROLE_FONT_CHOOSER: return true;
      default: return false;
    }
  }

  // The application's active window, else its first showing one; only
  // among `windows` when given. A dialog is passed over: while one is open
  // the window it serves is the one that holds the document.
  AtspiAccessible* focused_window(AtspiAccessible* app, const std::set<std::string>* windows = nullptr) {
    GErrorGuard error;
    const gint count = atspi_accessible_get_child_count(app, error.out());
    if (error.error != nullptr) return nullptr;
    AtspiAccessible* showing = nullptr;
    for (gint i = 0; i < count && static_cast<std::size_t>(i) < limits().max_children; ++i) {
      GErrorGuard child_error;
      AtspiAccessible* child = atspi_accessible_get_child_at_index(app, i, child_error.out());
      if (child == nullptr) continue;
      if (!one_of(windows, child) || serves_another_window(child)) {
        g_object_unref(child);
        continue;
      }
      if (has_state(child, ATSPI_STATE_ACTIVE)) {
        if (showing != nullptr) g_object_unref(showing);
        return child;
      }
      if (showing == nullptr && has_state(child, ATSPI_STATE_SHOWING)) {
        showing = child;
        continue;
      }
      g_object_unref(child);
    }
    return showing;
  }

  // The focused element below `a`, searched depth-first within the budget.
  AtspiAccessible* focused_below(AtspiAccessible* a, int depth, std::size_t& visited) {
    if (depth > kFocusSearchDepth || visited >= limits().node_budget) return nullptr;
    ++visited;
    if (has_state(a, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(a));
    GErrorGuard error;
    const gint count = atspi_accessible_get_child_count(a, error.out());
    if (error.error != nullptr) return nullptr;
    for (gint i = 0; i < count && static_cast<std::size_t>(i) < limits().max_children; ++i) {
      GErrorGuard child_error;
      Unref<AtspiAccessible> child{atspi_accessible_get_child_at_index(a, i, child_error.out())};
      if (child.object == nullptr) continue;
      if (AtspiAccessible* found = focused_below(child.object, depth + 1, visited)) return found;
    }
    return nullptr;
  }

  // The application that holds the active window.
  AtspiAccessible* focused_application() {
    AtspiAccessible* found = nullptr;
    for (AtspiAccessible* app : applications()) {
      if (found == nullptr) {
        GErrorGuard error;
        const gint count = atspi_accessible_get_child_count(app, error.out());
        for (gint i = 0; error.error == nullptr && i < count && found == nullptr; ++i) {
          GErrorGuard child_error;
          Unref<AtspiAccessible> child{atspi_accessible_get_child_at_index(app, i, child_error.out())};
          if (child.object != nullptr && has_state(child.object, ATSPI_STATE_ACTIVE)) found = app;
        }
        if (found == app) continue;
      }
      g_object_unref(app);
    }
    return found;
  }

  std::expected<Value, Code> read_system_wide(std::string_view name) {
    if (name == "AXRole") return Value(std::string("AXSystemWide"));
    if (name == "AXFocusedApplication") {
      if (AtspiAccessible* app = focused_application()) return Value(wrap(app));
      return std::unexpected(Code::no_value);
    }
    if (name == "AXFocusedUIElement") {
      Unref<AtspiAccessible> app{focused_application()};
      if (app.object == nullptr) return std::unexpected(Code::no_value);
      Unref<AtspiAccessible> window{focused_window(app.object)};
      if (window.object == nullptr) return std::unexpected(Code::no_value);
      std::size_t visited = 0;
      if (AtspiAccessible* focused = focused_below(window.object, 0, visited)) return Value(wrap(focused));
      return std::unexpected(Code::no_value);
    }
    return std::unexpected(Code::attribute_unsupported);
  }

  AtspiOptions options_;
  bool stalled_ = false;
  ProcReader proc_;
  DesktopEntries entries_;
  std::unique_ptr<WindowServer> windows_;
  // The shown windows of the last listing of the applications.
  std::vector<WindowRecord> listed_windows_;
};

std::once_flag init_once;
int init_result = 0;
std::once_flag desktop_once;
// How long the registry may take to list the applications the first time.
constexpr std::chrono::milliseconds kFirstListingTimeout{5000};

}  // namespace

std::expected<std::unique_ptr<Desktop>, std::string> open_atspi_desktop(AtspiOptions options) {
  // Without a session bus libatspi cannot work at all; say so instead of
  // letting it fail on the first call.
  const char* direct = std::getenv("AT_SPI_BUS_ADDRESS");
  if (direct == nullptr || *direct == '\0') {
    GErrorGuard error;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (session == nullptr)
      return std::unexpected(std::string("no session bus: ") + (error.error ? error.error->message : "unknown"));
    g_object_unref(session);
  }
  std::call_once(init_once, [] { init_result = atspi_init(); });
  if (init_result != 0 && init_result != 1)
    return std::unexpected("the accessibility bus could not be reached (" + std::to_string(init_result) + ")");
  // The library asks the registry for the applications once, on first use,
  // and keeps what it got: a first listing cut off by the call time-out on a
  // busy machine would leave it with a desktop it never fills (and a GLib
  // critical). That one listing is given the whole look-up budget; every
  // later call is bounded by the call time-out.
  std::call_once(desktop_once, [] {
    atspi_set_timeout(static_cast<gint>(kFirstListingTimeout.count()), static_cast<gint>(kFirstListingTimeout.count()));
    if (AtspiAccessible* desktop = atspi_get_desktop(0)) g_object_unref(desktop);
  });
  atspi_set_timeout(static_cast<gint>(options.call_timeout.count()), static_cast<gint>(options.call_timeout.count()));
  return std::make_unique<AtspiDesktop>(options);
}

}  // namespace platform::ax
