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
    bool redact_sensitive_patterns = true;
    std::set<std::string> custom_blocked_bundle_i_ds;
    std::vector<std::string> custom_blocked_title_patterns;
  };

  PrivacyFilter();
  explicit PrivacyFilter(Config config);

  [[nodiscard]] const Config& config() const { return config_; }

  bool should_block_capture(const std::optional<std::string>& bundle_id,
                            const std::optional<std::string>& window_title) const;
  bool should_block_capture(const CaptureContext& context) const;
  [[nodiscard]] std::string redact_sensitive_content(std::string_view text) const;

  void add_blocked_bundle_id(const std::string& bundle_id);
  void remove_blocked_bundle_id(const std::string& bundle_id);
  void add_blocked_title_pattern(const std::string& pattern);
  void update_config(Config config);

  static const std::vector<std::string_view>& blocked_bundle_i_ds();
  static const std::vector<std::string_view>& blocked_title_patterns();
  static const std::vector<std::string_view>& blocked_url_patterns();

 private:
  Config config_;
};

}  // namespace glyphon
