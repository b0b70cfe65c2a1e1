// Described desktops for in-process tests, and a desktop that counts what is
// asked of it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "pellix/context.hpp"
#include "platform/accessibility.hpp"
#include "support/log.hpp"

namespace pellix::testing {

inline std::unique_ptr<platform::ax::Desktop> described(const std::string& json, platform::ax::Limits limits = {}) {
  auto desktop = platform::ax::load_json_desktop(json, limits);
  EXPECT_TRUE(desktop.has_value()) << (desktop ? "" : desktop.error());
  return desktop ? std::move(*desktop) : nullptr;
}

// One application (id org.example.App, pid 7) titled `app_title` whose
// focused window holds `children` (JSON node list).
inline std::string one_window(const std::string& children, const std::string& window_title = "\"Doc\"",
                              const std::string& app_title = "\"Example\"") {
  std::string app_attrs = "\"AXRole\": \"AXApplication\", \"AXFocusedWindow\": {\"element\": \"w\"}";
  if (app_title != "null") app_attrs += ", \"AXTitle\": " + app_title;
  std::string window_attrs = "\"AXRole\": \"AXWindow\"";
  if (window_title != "null") window_attrs += ", \"AXTitle\": " + window_title;
  return R"({"time": 1767225600, "focused_application": 7, "applications": [{"id": "org.example.App", "pid": 7,
    "element": {"attributes": {)" +
         app_attrs + R"(}, "children": [{"name": "w", "attributes": {)" + window_attrs + R"(}, "children": [)" +
         children + "]}]}}]}";
}

// Forwards to another desktop and counts the calls that cost a round trip.
class CountingDesktop final : public platform::ax::Desktop {
 public:
  explicit CountingDesktop(platform::ax::Desktop& inner) : inner_(inner) {}
  bool is_trusted() override { return inner_.is_trusted(); }
  std::vector<platform::ax::RunningApplication> running_applications() override {
    ++lookups;
    return inner_.running_applications();
  }
  std::expected<platform::ax::Element, platform::ax::Code> application(pid_t pid) override {
    ++applications;
    return inner_.application(pid);
  }
  std::optional<pid_t> pid_of(const platform::ax::Element& e) override { return inner_.pid_of(e); }
  platform::ax::Element system_wide() override { return inner_.system_wide(); }
  std::expected<std::vector<std::string>, platform::ax::Code> attribute_names(const platform::ax::Element& e) override {
    return inner_.attribute_names(e);
  }
  std::expected<std::vector<std::string>, platform::ax::Code> parameterized_attribute_names(
      const platform::ax::Element& e) override {
    return inner_.parameterized_attribute_names(e);
  }
  std::expected<void, platform::ax::Code> set_attribute(const platform::ax::Element& e, std::string_view name,
                                                        const platform::ax::Value& v) override {
    sets.emplace_back(name);
    return inner_.set_attribute(e, name, v);
  }

  int lookups = 0;
  int applications = 0;
  std::vector<std::string> sets;

 protected:
  std::expected<platform::ax::Value, platform::ax::Code> read_attribute(const platform::ax::Element& e,
                                                                        std::string_view name) override {
    return inner_.attribute(e, name);
  }

 private:
  platform::ax::Desktop& inner_;
};

// Captures both standard streams of support::log for the life of the object.
struct CapturedStreams {
  std::shared_ptr<support::log::MemorySink> out = std::make_shared<support::log::MemorySink>();
  std::shared_ptr<support::log::MemorySink> err = std::make_shared<support::log::MemorySink>();
  support::log::ScopedSink out_scope{support::log::Stream::out, out};
  support::log::ScopedSink err_scope{support::log::Stream::err, err};
};

// The lines of a stream with each record's time stamp taken off, so that
// "2026-01-31T09:05:07.123456Z ERROR text" reads "ERROR text".
inline std::string without_stamps(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.size() > 28 && line[4] == '-' && line[10] == 'T' && line[26] == 'Z' && line[27] == ' ') line.erase(0, 28);
    out += line;
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

inline std::vector<std::string> without_stamps(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(without_stamps(l));
  return out;
}

}  // namespace pellix::testing
