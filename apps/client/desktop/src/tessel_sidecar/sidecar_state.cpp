#include "kestrin/tessel_sidecar/sidecar_state.hpp"

#include <cstdlib>

#include "kestrin/runtime/url.hpp"
#include "support/utf8.hpp"

namespace kestrin {

std::string sidecar_socket_path() {
  const char* value = std::getenv("TESSEL_SOCKET");
  if (value != nullptr && support::utf8::is_valid(value)) return value;
  return std::string(kDefaultSidecarSocket);
}

}  // namespace kestrin
