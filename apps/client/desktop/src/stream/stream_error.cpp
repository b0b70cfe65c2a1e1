#include "kestrin/stream/stream_error.hpp"

#include "kestrin/runtime/app_error.hpp"

namespace kestrin {

std::string StreamError::display() const {
  if (kind == Kind::Service) return AppError::stream(detail).display();
  std::string cause = store ? store->display() : detail;
  if (lead.empty()) return cause;
  return lead + ": " + cause;
}

}  // namespace kestrin
