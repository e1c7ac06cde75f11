// Touches for tests and the demo: a finger pressed on a view, moved and lifted. Each step
// calls the view's touch handler with the touch in the view's own coordinates.
#pragma once

#include <vector>

#include "platform/ui/geometry.h"

namespace plat {

class View;

struct Touch {
  View* view = nullptr;
  Point location;  // in the view's coordinates

  static void press(View& view, Point at);
  static void move(View& view, Point to);
  static void release(View& view, Point at);
  // press and release at one point.
  static void tap(View& view, Point at);
};

}  // namespace plat
