// A desktop described in JSON, for tests that need an exact tree:
//
//   {
//     "trusted": true,                 whether the process counts as trusted (default true)
//     "time": 1767225600,              optional fixed starting time, Unix seconds
//     "focused_application": 100,      optional pid: the system-wide "AXFocusedApplication"
//     "focused_element": "field",      optional node name: the system-wide "AXFocusedUIElement"
//     "applications": [ { "id": "org.example.App", "pid": 100, "element": NODE } ],
//     "nodes": [ NODE, ... ]           named nodes that children lists refer to
//   }
//
//   NODE = {
//     "name": "w1",                    optional, for references
//     "attributes": { "AXRole": "AXWindow", "AXValue": 42, "AXFocusedWindow": {"element": "w1"} },
//     "errors": { "AXTitle": -25212 }, reads that fail with this code
//     "children": [ NODE, ... ],       the "AXChildren" list; an entry {"element": name}
//                                      stands for the named node (deep trees stay flat)
//     "settable": [ "AXManualAccessibility" ],
//     "parameterized": [ "AXStringForRange" ]
//   }
//
// Attribute values: a string, an integer or another number, a boolean, null
// (a value of a type readers do not interpret), {"element": name} for one
// element, or a list of such references. An attribute that is neither given
// nor failing is unsupported. Attribute names are listed in the order written,
// "AXChildren" last when the node has children.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>

#include "platform/accessibility.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace platform::ax {
namespace {

using support::json::Buffered;

struct Node;

// A value as written: element references are resolved after the whole
// description is read, since they may point forwards.
struct RefValue {
  std::string name;
};
struct RefList {
  std::vector<std::string> names;
};
using Written = std::variant<Value, RefValue, RefList>;

struct Node {
  std::vector<std::pair<std::string, Written>> attributes;
  std::map<std::string, Code, std::less<>> errors;
  std::vector<Node*> children;
  std::vector<std::pair<std::size_t, std::string>> child_refs;  // position, node name
  bool has_children = false;
  std::vector<std::string> settable;
  std::vector<std::string> parameterized;
  std::optional<pid_t> pid;
};

class JsonElement final : public ElementHandle {
 public:
  explicit JsonElement(Node* target) : node(target) {}
  Node* node;
};

const Buffered::Members* members_of(const Buffered& b) {
  return std::get_if<Buffered::Members>(&b.storage());
}
const Buffered::Elements* elements_of(const Buffered& b) {
  return std::get_if<Buffered::Elements>(&b.storage());
}
const std::string* string_of(const Buffered& b) {
  return std::get_if<std::string>(&b.storage());
}
std::optional<std::int64_t> integer_of(const Buffered& b) {
  if (auto* u = std::get_if<std::uint64_t>(&b.storage()); u && *u <= INT64_MAX) return static_cast<std::int64_t>(*u);
  if (auto* i = std::get_if<std::int64_t>(&b.storage())) return *i;
  return std::nullopt;
}
const Buffered* member(const Buffered& object, std::string_view key) {
  if (auto* m = members_of(object)) {
    for (const auto& [k, v] : *m)
      if (k == key) return &v;
  }
  return nullptr;
}

std::expected<std::vector<std::string>, std::string> string_list(const Buffered& b, std::string_view what) {
  std::vector<std::string> out;
  auto* list = elements_of(b);
  if (list == nullptr) return std::unexpected(std::string(what) + " must be a list of strings");
  for (const auto& e : *list) {
    auto* s = string_of(e);
    if (s == nullptr) return std::unexpected(std::string(what) + " must be a list of strings");
    out.push_back(*s);
  }
  return out;
}

class JsonDesktopImpl final : public Desktop {
 public:
  explicit JsonDesktopImpl(Limits limits) : Desktop(limits) {}

  std::expected<void, std::string> load(const Buffered& root) {
    if (members_of(root) == nullptr) return std::unexpected("the desktop description must be an object");
    if (auto* t = member(root, "trusted")) {
      auto* b = std::get_if<bool>(&t->storage());
      if (b == nullptr) return std::unexpected("\"trusted\" must be a boolean");
      trusted_ = *b;
    }
    if (auto* t = member(root, "time")) {
      auto seconds = integer_of(*t);
      if (!seconds) return std::unexpected("\"time\" must be an integer");
      time_ = std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
    }
    system_ = &nodes_.emplace_back();
    if (auto* flat = member(root, "nodes")) {
      auto* list = elements_of(*flat);
      if (list == nullptr) return std::unexpected("\"nodes\" must be a list");
      for (const auto& n : *list) {
        if (member(n, "name") == nullptr) return std::unexpected("every entry of \"nodes\" needs a name");
        auto node = read_node(n, 0, std::nullopt);
        if (!node) return std::unexpected(node.error());
      }
    }
    system_->attributes.emplace_back("AXRole", Value(std::string("AXSystemWide")));
    if (auto* apps = member(root, "applications")) {
      auto* list = elements_of(*apps);
      if (list == nullptr) return std::unexpected("\"applications\" must be a list");
      for (const auto& a : *list) {
        auto* id = member(a, "id");
        auto* pid = member(a, "pid");
        auto* element = member(a, "element");
        if (id == nullptr || string_of(*id) == nullptr || pid == nullptr || !integer_of(*pid) || element == nullptr)
          return std::unexpected("an application needs \"id\" (string), \"pid\" (integer) and \"element\"");
        auto node = read_node(*element, 0, static_cast<pid_t>(*integer_of(*pid)));
        if (!node) return std::unexpected(node.error());
        apps_.push_back({RunningApplication{*string_of(*id), static_cast<pid_t>(*integer_of(*pid))}, *node});
      }
    }
    if (auto* f = member(root, "focused_application")) {
      auto pid = integer_of(*f);
      if (!pid) return std::unexpected("\"focused_application\" must be a pid");
      for (const auto& app : apps_) {
        if (app.info.pid == *pid) {
          focused_app_ = app.node;
          break;
        }
      }
      if (focused_app_ == nullptr) return std::unexpected("\"focused_application\" names no listed application");
    }
    if (auto* f = member(root, "focused_element")) {
      if (string_of(*f) == nullptr) return std::unexpected("\"focused_element\" must be a node name");
      system_->attributes.emplace_back("AXFocusedUIElement", RefValue{*string_of(*f)});
    }
    if (focused_app_ != nullptr) {
      system_->attributes.emplace_back("AXFocusedApplication", Value(element_for(focused_app_)));
    }
    // Every reference must name a node.
    for (auto& node : nodes_) {
      for (auto it = node.child_refs.begin(); it != node.child_refs.end(); ++it) {
        auto target = named_.find(it->second);
        if (target == named_.end()) return std::unexpected("no node is named \"" + it->second + "\"");
        node.children.insert(node.children.begin() + static_cast<std::ptrdiff_t>(it->first), target->second);
      }
      node.child_refs.clear();
      for (auto& [name, written] : node.attributes) {
        if (auto* r = std::get_if<RefValue>(&written); r && !named_.contains(r->name))
          return std::unexpected("no node is named \"" + r->name + "\"");
        if (auto* l = std::get_if<RefList>(&written)) {
          for (const auto& n : l->names)
            if (!named_.contains(n)) return std::unexpected("no node is named \"" + n + "\"");
        }
      }
    }
    return {};
  }

  bool is_trusted() override { return trusted_; }

  std::vector<RunningApplication> running_applications() override {
    std::vector<RunningApplication> out;
    for (const auto& app : apps_) out.push_back(app.info);
    return out;
  }

  std::expected<Element, Code> application(pid_t pid) override {
    for (const auto& app : apps_)
      if (app.info.pid == pid) return element_for(app.node);
    return std::unexpected(Code::invalid_element);
  }

  Element system_wide() override { return element_for(system_); }

  std::optional<pid_t> pid_of(const Element& element) override {
    Node* node = node_of(element);
    return node == nullptr ? std::nullopt : node->pid;
  }

  std::expected<std::vector<std::string>, Code> attribute_names(const Element& element) override {
    Node* node = node_of(element);
    if (node == nullptr) return std::unexpected(Code::invalid_element);
    std::vector<std::string> names;
    for (const auto& [name, value] : node->attributes) names.push_back(name);
    for (const auto& [name, code] : node->errors) names.push_back(name);
    if (node->has_children) names.emplace_back("AXChildren");
    return names;
  }

  std::expected<std::vector<std::string>, Code> parameterized_attribute_names(const Element& element) override {
    Node* node = node_of(element);
    if (node == nullptr) return std::unexpected(Code::invalid_element);
    return node->parameterized;
  }

  std::expected<void, Code> set_attribute(const Element& element, std::string_view name, const Value& value) override {
    Node* node = node_of(element);
    if (node == nullptr) return std::unexpected(Code::invalid_element);
    bool settable = std::find(node->settable.begin(), node->settable.end(), name) != node->settable.end();
    if (!settable) {
      for (const auto& [n, v] : node->attributes)
        if (n == name) return std::unexpected(Code::illegal_argument);
      return std::unexpected(Code::attribute_unsupported);
    }
    for (auto& [n, v] : node->attributes) {
      if (n == name) {
        v = value;
        return {};
      }
    }
    node->attributes.emplace_back(std::string(name), value);
    return {};
  }

  [[nodiscard]] std::optional<std::chrono::system_clock::time_point> fixed_time() const override { return time_; }

 protected:
  std::expected<Value, Code> read_attribute(const Element& element, std::string_view name) override {
    Node* node = node_of(element);
    if (node == nullptr) return std::unexpected(Code::invalid_element);
    if (auto e = node->errors.find(name); e != node->errors.end()) return std::unexpected(e->second);
    if (name == "AXChildren" && node->has_children) {
      std::vector<Element> children;
      for (Node* child : node->children) children.push_back(element_for(child));
      return Value(std::move(children));
    }
    for (const auto& [n, written] : node->attributes) {
      if (n != name) continue;
      if (auto* v = std::get_if<Value>(&written)) return *v;
      if (auto* r = std::get_if<RefValue>(&written)) return Value(element_for(named_.at(r->name)));
      std::vector<Element> list;
      for (const auto& ref : std::get<RefList>(written).names) list.push_back(element_for(named_.at(ref)));
      return Value(std::move(list));
    }
    return std::unexpected(Code::attribute_unsupported);
  }

 private:
  struct App {
    RunningApplication info;
    Node* node;
  };

  static Node* node_of(const Element& element) {
    auto* e = dynamic_cast<const JsonElement*>(element.get());
    return e == nullptr ? nullptr : e->node;
  }
  static Element element_for(Node* node) { return std::make_shared<JsonElement>(node); }

  std::expected<Node*, std::string> read_node(const Buffered& b, int depth, std::optional<pid_t> pid) {
    if (depth > 2000) return std::unexpected("the description nests too deeply");
    if (members_of(b) == nullptr) return std::unexpected("a node must be an object");
    Node* node = &nodes_.emplace_back();
    node->pid = pid;
    if (auto* n = member(b, "name")) {
      if (string_of(*n) == nullptr) return std::unexpected("a node's \"name\" must be a string");
      if (!named_.emplace(*string_of(*n), node).second)
        return std::unexpected("two nodes are named \"" + *string_of(*n) + "\"");
    }
    if (auto* attrs = member(b, "attributes")) {
      auto* m = members_of(*attrs);
      if (m == nullptr) return std::unexpected("\"attributes\" must be an object");
      for (const auto& [name, v] : *m) {
        auto written = read_value(v);
        if (!written) return std::unexpected("attribute " + name + ": " + written.error());
        node->attributes.emplace_back(name, std::move(*written));
      }
    }
    if (auto* errs = member(b, "errors")) {
      auto* m = members_of(*errs);
      if (m == nullptr) return std::unexpected("\"errors\" must be an object");
      for (const auto& [name, v] : *m) {
        auto code = integer_of(v);
        if (!code) return std::unexpected("error codes must be integers");
        node->errors.emplace(name, static_cast<Code>(*code));
      }
    }
    if (auto* s = member(b, "settable")) {
      auto list = string_list(*s, "\"settable\"");
      if (!list) return std::unexpected(list.error());
      node->settable = std::move(*list);
    }
    if (auto* p = member(b, "parameterized")) {
      auto list = string_list(*p, "\"parameterized\"");
      if (!list) return std::unexpected(list.error());
      node->parameterized = std::move(*list);
    }
    if (auto* c = member(b, "children")) {
      auto* list = elements_of(*c);
      if (list == nullptr) return std::unexpected("\"children\" must be a list");
      node->has_children = true;
      for (const auto& child : *list) {
        if (auto* ref = member(child, "element"); ref != nullptr && members_of(child)->size() == 1) {
          if (string_of(*ref) == nullptr) return std::unexpected("an element reference must name a node");
          node->child_refs.emplace_back(node->children.size() + node->child_refs.size(), *string_of(*ref));
          continue;
        }
        auto n = read_node(child, depth + 1, pid);
        if (!n) return n;
        node->children.push_back(*n);
      }
    }
    return node;
  }

  static std::expected<Written, std::string> read_value(const Buffered& v) {
    const auto& s = v.storage();
    if (std::holds_alternative<std::nullptr_t>(s)) return Written(Value(Other{}));
    if (auto* b = std::get_if<bool>(&s)) return Written(Value(*b));
    if (auto* str = std::get_if<std::string>(&s)) return Written(Value(*str));
    if (auto* d = std::get_if<double>(&s)) return Written(Value(Number{*d}));
    if (auto i = integer_of(v)) return Written(Value(Number{*i}));
    if (std::holds_alternative<std::uint64_t>(s))
      return Written(Value(Number{static_cast<double>(std::get<std::uint64_t>(s))}));
    if (auto* ref = member(v, "element")) {
      if (string_of(*ref) == nullptr) return std::unexpected("an element reference must name a node");
      return Written(RefValue{*string_of(*ref)});
    }
    if (auto* list = elements_of(v)) {
      RefList refs;
      for (const auto& e : *list) {
        auto* ref = member(e, "element");
        if (ref == nullptr || string_of(*ref) == nullptr)
          return std::unexpected("a list value must hold element references");
        refs.names.push_back(*string_of(*ref));
      }
      return Written(std::move(refs));
    }
    return Written(Value(Other{}));
  }

  // A deque keeps node addresses stable while nodes are added.
  std::deque<Node> nodes_;
  std::map<std::string, Node*, std::less<>> named_;
  std::vector<App> apps_;
  Node* system_ = nullptr;
  Node* focused_app_ = nullptr;
  bool trusted_ = true;
  std::optional<std::chrono::system_clock::time_point> time_;
};

}  // namespace

std::expected<std::unique_ptr<Desktop>, std::string> load_json_desktop(std::string_view text, Limits limits) {
  auto root = support::json::parse_buffered(text);
  if (!root) return std::unexpected("the desktop description is not JSON: " + root.error().message());
  auto desktop = std::make_unique<JsonDesktopImpl>(limits);
  if (auto loaded = desktop->load(*root); !loaded) return std::unexpected(loaded.error());
  return desktop;
}

std::expected<std::unique_ptr<Desktop>, std::string> load_json_desktop_file(const std::string& path, Limits limits) {
  auto bytes = support::read_regular_file(path, 16 * 1024 * 1024);
  if (!bytes) {
    switch (bytes.error().kind) {
      case support::FileReadError::Kind::NotRegular:
        return std::unexpected("the desktop description " + path + " is not a regular file");
      case support::FileReadError::Kind::TooLarge:
        return std::unexpected("the desktop description " + path + " is larger than 16 MiB");
      case support::FileReadError::Kind::Unreadable:
        return std::unexpected("cannot open the desktop description " + path + ": " + bytes.error().reason);
    }
  }
  return load_json_desktop(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), limits);
}

}  // namespace platform::ax
