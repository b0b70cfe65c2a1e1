#include "wire/capture.hpp"

namespace wire {

std::string capture_line(const CapturePayload& payload) {
  std::string line(kCapturePrefix);
  support::json::write_to_text(line, payload);
  return line;
}

}  // namespace wire
