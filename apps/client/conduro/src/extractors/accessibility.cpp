#include "conduro/extractors/accessibility.hpp"

#include "conduro/extractors/program.hpp"
#include "support/log.hpp"

namespace conduro {

Pellix::Pellix() : path_(find_program_from_environment("pellix", "PELLIX_PATH")) {}

bool Pellix::is_available() const {
  if (program_available(path_)) return true;
  support::log::debug("Pellix binary not found at: {}", path_.string());
  return false;
}

}  // namespace conduro
