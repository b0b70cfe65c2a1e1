#include "kestrin/runtime/assets.hpp"

namespace kestrin {

namespace generated {
extern const AssetTable ui_assets;
}

const AssetTable& embedded_assets() {
  return generated::ui_assets;
}

}  // namespace kestrin
