// Which screens the service never captures (blocked applications, window
// titles that suggest sign-in, payment, banking, private browsing or codes),
// and the redaction of card numbers, social security and phone numbers, keys,
// tokens and passwords in recognised text.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "glyphon/types.hpp"

namespace glyphon {

class PrivacyFilter {
 public:
  struct Config {
    bool enabled = true;
    bool redactSensitivePatterns = true;
    std::set<std::string> customBlockedBundleIDs;
    std::vector<std::string> customBlockedTitlePatterns;
  };

  PrivacyFilter();
  explicit PrivacyFilter(Config config);

  [[nodiscard]] const Config& config() const { return config_; }

  bool shouldBlockCapture(const std::optional<std::string>& bundleID,
                          const std::optional<std::string>& windowTitle) const;
  bool shouldBlockCapture(const CaptureContext& context) const;
  [[nodiscard]] std::string redactSensitiveContent(std::string_view text) const;

  void addBlockedBundleID(const std::string& bundleID);
  void removeBlockedBundleID(const std::string& bundleID);
  void addBlockedTitlePattern(const std::string& pattern);
  void updateConfig(Config config);

  static const std::vector<std::string_view>& blockedBundleIDs();
  static const std::vector<std::string_view>& blockedTitlePatterns();
  static const std::vector<std::string_view>& blockedURLPatterns();

 private:
  Config config_;
};

}  // namespace glyphon
