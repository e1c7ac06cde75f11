// Points, sizes, rectangles and colours of the view tree.
#pragma once

namespace plat {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
  bool contains(Point p) const {
    return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height;
  }
};

struct EdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
};

// The rectangle moved in by the insets; never narrower or lower than 0.
inline Rect insetRect(Rect r, EdgeInsets in) {
  Rect out{r.x + in.left, r.y + in.top, r.width - in.left - in.right,
           r.height - in.top - in.bottom};
  if (out.width < 0) out.width = 0;
  if (out.height < 0) out.height = 0;
  return out;
}

// Colour with components from 0 to 1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  bool operator==(const Color&) const = default;
  static Color white() { return {1, 1, 1, 1}; }
  static Color black() { return {0, 0, 0, 1}; }
  static Color clear() { return {0, 0, 0, 0}; }
};

}  // namespace plat
