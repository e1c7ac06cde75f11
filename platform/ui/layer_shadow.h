// A view layer's shadow, kept with the view (the renderer does not draw it).
#pragma once

#include <optional>

#include "platform/ui/view.h"

namespace plat {

struct LayerShadow {
  Color color = Color::black();
  double opacity = 0;
  Size offset{0, -3};
  double radius = 3;
};

void setLayerShadow(View& view, const LayerShadow& shadow);
std::optional<LayerShadow> layerShadow(View& view);

}  // namespace plat
