#pragma once
// StreamError: the one error of the response stream, its attachments and
// their upload. What failed is its kind and fields (the store's own error is
// kept whole); the text that the page and the log show is made by
// `display()` where the error reaches them.

#include <optional>
#include <string>

#include "store/error.hpp"

namespace kestrin {

struct StreamError {
  enum class Kind {
    InvalidId,   // an attachment or turn id that is not a UUID; `detail` is the parser's reason
    Store,       // the local store failed; `store` holds its error
    File,        // an attachment file or folder could not be made, read, written or removed
    Refused,     // the file, its type or the request is refused as it stands
    Dialog,      // the file dialog could not be shown
    Upload,      // the upload of an attachment to the service failed
    Service,     // the streamed request failed: the address, the transfer, the HTTP status or the reply
    RetryLimit,  // the service kept refusing cached file references
  };
  Kind kind = Kind::Service;
  // What was being done ("Failed to fetch attachment 1234"), empty when the
  // cause says it all.
  std::string lead;
  // The cause in words: the parser's or the system's reason, or why the
  // request is refused.
  std::string detail;
  std::optional<store::StoreError> store;

  static StreamError of_store(store::StoreError error, std::string lead = {}) {
    return {Kind::Store, std::move(lead), {}, std::move(error)};
  }
  static StreamError invalid_id(std::string lead, std::string reason) {
    return {Kind::InvalidId, std::move(lead), std::move(reason), std::nullopt};
  }
  static StreamError file(std::string lead, std::string reason) {
    return {Kind::File, std::move(lead), std::move(reason), std::nullopt};
  }
  static StreamError refused(std::string reason) { return {Kind::Refused, {}, std::move(reason), std::nullopt}; }
  // The streamed request: displayed "Stream error: CAUSE".
  static StreamError service(std::string cause) { return {Kind::Service, {}, std::move(cause), std::nullopt}; }

  // "LEAD: CAUSE", or the cause alone without a lead; the streamed request's
  // failures as "Stream error: CAUSE".
  [[nodiscard]] std::string display() const;
};

}  // namespace kestrin
