// The accessibility layer: a desktop's applications as trees of elements whose
// attributes are read by name ("AXRole", "AXTitle", "AXValue", "AXChildren",
// ...), the names the readers of this system are written against.
//
// Two backends: AT-SPI 2 over D-Bus (the real one, `open_atspi_desktop`) and
// a JSON description of a desktop (`JsonDesktop`), which gives tests an exact,
// repeatable tree. `open_desktop` picks the one a program runs on.
//
// Every read goes through `Desktop`, which bounds what a walk can cost: a
// children list is cut to `Limits::max_children`, and the elements handed out
// as children since the last `begin_walk` are counted against
// `Limits::node_budget`; once that is spent, children reads answer an empty
// list and `budget_exhausted` tells the caller why the walk stopped early.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::ax {

// Result codes of the accessibility calls. Callers print them as negative
// decimals, so the values are fixed.
enum class Code : int {
  failure = -25200,
  illegal_argument = -25201,
  invalid_element = -25202,
  cannot_complete = -25204,
  attribute_unsupported = -25205,
  action_unsupported = -25206,
  not_implemented = -25208,
  api_disabled = -25211,
  no_value = -25212,
  parameterized_attribute_unsupported = -25213,
};

// A short description of a result code, for messages.
std::string_view describe(Code code) noexcept;

// A backend's handle on one element. Elements are shared: copies name the same
// element, and the handle is released with the last copy.
class ElementHandle {
 public:
  virtual ~ElementHandle() = default;
};
using Element = std::shared_ptr<const ElementHandle>;

// A number as the application gave it: an integer or a floating-point value.
struct Number {
  std::variant<std::int64_t, double> value;
  friend bool operator==(const Number&, const Number&) = default;
};

// A value of a type the readers do not interpret.
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};

using Value = std::variant<Other, std::string, Number, bool, Element, std::vector<Element>>;

// The type identifier of a value, as shown in type-mismatch messages.
enum class TypeId : int { other = 1, string = 2, number = 3, boolean = 4, element = 5, array = 6 };
TypeId type_of(const Value& value) noexcept;

struct RunningApplication {
  std::string id;  // the application identity
  pid_t pid = 0;
};

struct Limits {
  // Children of one element beyond this many are not handed out.
  std::size_t max_children = 4096;
  // Elements handed out as children between two `begin_walk` calls. Over
  // AT-SPI a few thousand elements are read per second, so this bounds a
  // walk to seconds, not minutes.
  std::size_t node_budget = 20000;
};

class Desktop {
 public:
  explicit Desktop(Limits limits = {}) : limits_(limits) {}
  virtual ~Desktop() = default;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Whether this process may read other applications' trees.
  virtual bool is_trusted() = 0;
  // The applications that expose a tree, in the order the desktop lists them.
  // A process that shows windows of several applications is listed once for
  // each of them.
  virtual std::vector<RunningApplication> running_applications() = 0;
  // The application element of a process.
  virtual std::expected<Element, Code> application(pid_t pid) = 0;
  // The application element of a process as the application `id`: where the
  // process shows windows of several applications (one office process runs
  // the word processor and the spreadsheet), only the windows of `id` are its
  // windows. The same as `application(pid)` where a process is one
  // application.
  virtual std::expected<Element, Code> application_as(pid_t pid, std::string_view id) {
    static_cast<void>(id);
    return application(pid);
  }
  // Whether the desktop shows a window of the application `id` whose
  // program exposes no tree (it is not among the running applications).
  virtual bool shows_window_without_tree(std::string_view id) {
    static_cast<void>(id);
    return false;
  }
  // The process an element belongs to, when the backend knows it.
  virtual std::optional<pid_t> pid_of(const Element& element) = 0;
  // The element that stands for the whole desktop ("AXFocusedApplication",
  // "AXFocusedUIElement").
  virtual Element system_wide() = 0;
  // One attribute. "AXChildren" is bounded as described above.
  std::expected<Value, Code> attribute(const Element& element, std::string_view name);
  // The element's attribute names, in the backend's order.
  virtual std::expected<std::vector<std::string>, Code> attribute_names(const Element& element) = 0;
  virtual std::expected<std::vector<std::string>, Code> parameterized_attribute_names(const Element& element) = 0;
  // Sets one attribute; answers the result code's failure.
  virtual std::expected<void, Code> set_attribute(const Element& element, std::string_view name,
                                                  const Value& value) = 0;
  // A fixed starting time for programs that run on a described desktop, so
  // that their output is repeatable; none on a real desktop.
  [[nodiscard]] virtual std::optional<std::chrono::system_clock::time_point> fixed_time() const { return std::nullopt; }

  // Starts a new walk: the node budget is full again.
  void begin_walk() noexcept {
    handed_out_ = 0;
    exhausted_ = false;
    walk_started();
  }
  [[nodiscard]] bool budget_exhausted() const noexcept { return exhausted_; }
  [[nodiscard]] const Limits& limits() const noexcept { return limits_; }

 protected:
  virtual std::expected<Value, Code> read_attribute(const Element& element, std::string_view name) = 0;
  // Told when a walk starts, for a backend's per-walk state.
  virtual void walk_started() noexcept {}

 private:
  Limits limits_;
  std::size_t handed_out_ = 0;
  bool exhausted_ = false;
};

// The environment variable that points a program at a JSON-described desktop
// instead of the session's accessibility bus.
inline constexpr const char* kDesktopFixtureVariable = "KESTRIN_AX_DESKTOP";

// The JSON-described desktop (format in json_desktop.cpp's opening comment).
class JsonDesktop;
std::expected<std::unique_ptr<Desktop>, std::string> load_json_desktop(std::string_view text, Limits limits = {});
// Reads the description from a regular file of at most 16 MiB.
std::expected<std::unique_ptr<Desktop>, std::string> load_json_desktop_file(const std::string& path,
                                                                            Limits limits = {});

// AT-SPI 2 over the session's accessibility bus. `call_timeout` bounds every
// D-Bus call made for a read.
struct AtspiOptions {
  std::chrono::milliseconds call_timeout{1500};
  Limits limits;
};
std::expected<std::unique_ptr<Desktop>, std::string> open_atspi_desktop(AtspiOptions options = {});

// The described desktop when `kDesktopFixtureVariable` is set, else AT-SPI.
std::expected<std::unique_ptr<Desktop>, std::string> open_desktop();

}  // namespace platform::ax
