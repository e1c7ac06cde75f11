// A bitmap drawing context of a size in points at a scale (pixels per point), with
// a state stack and the picture it holds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/font.h"
#include "platform/graphics/picture.h"
#include "platform/ui/geometry.h"

typedef struct _cairo cairo_t;

namespace plat {

// One drawing operation as recorded (for geometry checks): coordinates as given, in the
// user space of the current transform `ctm` (a b c d tx ty, without the context's scale).
struct DrawOp {
  enum class Kind { Stroke, Fill, Picture, Text };
  Kind kind = Kind::Fill;
  std::vector<std::pair<Point, Point>> segments;  // Stroke: the path's straight segments
  Rect rect;                                      // Fill, Picture, Text
  Color color;                                    // stroke or fill colour; text colour
  double lineWidth = 0;                           // Stroke
  std::string text;                               // Text: the text; Picture: its tag
  Font font;                                      // Text
  double ctm[6] = {1, 0, 0, 1, 0, 0};
};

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
  // A tag names the picture in the recorded operations.
  void drawPicture(const Picture& picture, Rect rect, double alpha = 1, std::string_view tag = {});

  // Paths in straight segments, stroked with the stroke colour and line width; fills
  // with the fill colour.
  void setStrokeColor(Color color) { stroke_ = color; }
  void setFillColor(Color color) { fill_ = color; }
  void setLineWidth(double width) { lineWidth_ = width; }
  void moveTo(double x, double y);
  void lineTo(double x, double y);
  void strokePath();
  void fillRect(Rect rect);

  // Keeps every stroke, fill, picture and text from now on in operations().
  void setRecording(bool on) { recording_ = on; }
  const std::vector<DrawOp>& operations() const { return ops_; }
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

  void record(DrawOp op);
  Color stroke_ = Color::black();
  Color fill_ = Color::black();
  double lineWidth_ = 1;
  bool recording_ = false;
  bool havePoint_ = false;
  Point current_;
  std::vector<std::pair<Point, Point>> path_;
  std::vector<DrawOp> ops_;
};

}  // namespace plat
