// tessel-sidecar: the retrieval service. No arguments; settings come from
// the environment (see service.hpp).
#include "sidecar/service.hpp"

int main() {
  return sidecar::service_main();
}
