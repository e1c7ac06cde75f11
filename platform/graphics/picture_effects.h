// Pictures made from a colour and blurred pictures.
#pragma once

#include <functional>

#include "platform/graphics/picture.h"
#include "platform/ui/geometry.h"

namespace plat {

// The screen's scale (pixels per point).
inline constexpr double kScreenScale = 2;

// A 1 × 1 point opaque picture at the screen's scale (scale² pixels) of the colour.
Picture imageWithColor(Color color, double scale = kScreenScale);

// Gaussian blur with standard deviation `radius` pixels over the picture's extent (edges
// continue their border pixels); the result has the input's size.
Picture bluredImage(const Picture& picture, double radius = 5);

// Blurs on the global queue and calls `completion` with the result on the main thread.
void bluerdImageWithCompletion(const Picture& picture, std::function<void(Picture)> completion);

}  // namespace plat
