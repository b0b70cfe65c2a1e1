// Streaming XML through expat, namespace-aware: every element name reaches the
// handler as its namespace (resolved through the xmlns declarations in
// scope, whatever prefix the file uses) and its local name. Entity references
// and character references are decoded. A document that declares entities is
// refused (no external entity is ever fetched, and no internal one can
// expand into gigabytes), and so is nesting deeper than the limit.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "documents/limits.hpp"

namespace pellix::documents {

struct XmlError {
  bool limit = false;  // a limit was hit (nesting, time), not a malformed file
  std::string message;
  [[nodiscard]] const std::string& display() const { return message; }
};

// The attributes of one element, as expat hands them over: name, value, name,
// value, ..., null. Names of attributes in a namespace are "namespace\nlocal".
class XmlAttributes {
 public:
  explicit XmlAttributes(const char** pairs) : pairs_(pairs) {}
  // The value of the attribute without a namespace named `local`.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view local) const {
    for (const char** p = pairs_; p && *p; p += 2)
      if (local == *p) return std::string_view(p[1]);
    return std::nullopt;
  }
  // The value of the attribute named `local` in namespace `ns`.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view ns, std::string_view local) const {
    for (const char** p = pairs_; p && *p; p += 2) {
      const std::string_view name(*p);
      if (name.size() == ns.size() + 1 + local.size() && name.starts_with(ns) && name[ns.size()] == '\n' &&
          name.ends_with(local))
        return std::string_view(p[1]);
    }
    return std::nullopt;
  }

 private:
  const char** pairs_;
};

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view ns, std::string_view local, const XmlAttributes& attributes) = 0;
  virtual void end(std::string_view ns, std::string_view local) = 0;
  virtual void text(std::string_view text) = 0;
};

class XmlParser {
 public:
  XmlParser(XmlHandler& handler, const Limits& limits, const Deadline& deadline);
  ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // Parses the next piece; `last` for the final one. After an error the
  // parser takes no more input.
  std::expected<void, XmlError> feed(std::string_view piece, bool last);

  struct State;

 private:
  State* state_;
};

std::expected<void, XmlError> parse_xml(std::string_view text, XmlHandler& handler, const Limits& limits,
                                        const Deadline& deadline);

// Namespaces of the office formats, in their transitional and strict forms.
namespace ns {
inline constexpr std::string_view kWordMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view kWordMainStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";
inline constexpr std::string_view kDrawingMain = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view kDrawingMainStrict = "http://purl.oclc.org/ooxml/drawingml/main";
inline constexpr std::string_view kSheetMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kSheetMainStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
inline constexpr std::string_view kDocumentRelationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kDocumentRelationshipsStrict =
    "http://purl.oclc.org/ooxml/officeDocument/relationships";
inline constexpr std::string_view kOdfOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
inline constexpr std::string_view kOdfTable = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
inline constexpr std::string_view kOdfText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
inline constexpr std::string_view kOdfManifest = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
inline constexpr std::string_view kPackageRelationships =
    "http://schemas.openxmlformats.org/package/2006/relationships";
}  // namespace ns

}  // namespace pellix::documents
