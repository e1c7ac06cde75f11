/*
 * Attaches a copy of the shadow settings to a view as an associated object and reads it back.
 */
#include "platform/ui/layer_shadow.h"

#include <memory>

namespace plat {
namespace {
// Only its address serves as the key.
const char kShadowKey = 0;
}

void setLayerShadow(View& view, const LayerShadow& shadow) {
  view.associatedObjects().set(&kShadowKey, std::make_shared<LayerShadow>(shadow));
}

std::optional<LayerShadow> layerShadow(View& view) {
  auto p = view.associatedObjects().get(&kShadowKey);
  if (!p) return std::nullopt;
  return *std::static_pointer_cast<LayerShadow>(p);
}

}  // namespace plat
