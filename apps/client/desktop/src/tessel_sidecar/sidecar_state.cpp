#include "kestrin/tessel_sidecar/sidecar_state.hpp"

#include <cstdlib>

#include "kestrin/lib/url.hpp"

namespace kestrin {

std::string sidecar_socket_path() {
  const char* value = std::getenv("TESSEL_SOCKET");
  if (value != nullptr && is_valid_utf8(value)) return value;
  return std::string(kDefaultSidecarSocket);
}

}  // namespace kestrin
