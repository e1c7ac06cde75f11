// A bitmap drawing context of a size in points at a scale (pixels per point), with
// a state stack and the picture it holds.
#pragma once

#include <memory>

#include "platform/graphics/font.h"
#include "platform/graphics/picture.h"
#include "platform/ui/geometry.h"

typedef struct _cairo cairo_t;

namespace plat {

class DrawingContext {
 public:
  // Nothing usable (valid() false) for a size of no pixels or too many.
  DrawingContext(Size size, bool opaque, double scale);
  ~DrawingContext();
  DrawingContext(const DrawingContext&) = delete;
  DrawingContext& operator=(const DrawingContext&) = delete;

  bool valid() const { return cr_ != nullptr; }
  Size size() const { return size_; }
  double scale() const { return scale_; }

  void saveState();
  void restoreState();
  void translate(double x, double y);
  void scaleBy(double sx, double sy);
  void rotate(double radians);
  // Multiplies the current matrix by (a b c d tx ty).
  void concat(double a, double b, double c, double d, double tx, double ty);
  // Clips to the rectangle, with rounded corners when radius > 0.
  void clip(Rect rect, double cornerRadius = 0);

  void fillRect(Rect rect, Color color, double cornerRadius = 0);
  void drawPicture(const Picture& picture, Rect rect, double alpha = 1);
  void drawText(std::string_view text, Rect rect, const Font& font, Color color,
                TextAlignment alignment = TextAlignment::Left, bool centreVertically = false);
  // Everything drawn until endGroup is composited with the alpha.
  void beginGroup();
  void endGroup(double alpha);

  cairo_t* cairo() const { return cr_; }
  // The pixels drawn so far.
  Picture image() const;

 private:
  Size size_;
  double scale_;
  std::shared_ptr<cairo_surface_t> surface_;
  cairo_t* cr_ = nullptr;
};

}  // namespace plat
