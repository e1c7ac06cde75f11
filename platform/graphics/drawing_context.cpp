/*
 * Draws on a cairo image surface and, while recording_ is set, also keeps a list of the drawing
 * operations. The two halves are independent: without a surface the cairo calls are skipped, but
 * operations are still recorded. Callers use unscaled coordinates; the constructor puts the scale
 * on the cairo matrix and record() takes it out again. Path segments collect in path_ until
 * strokePath() uses them up.
 */
#include "platform/graphics/drawing_context.h"

#include <cairo.h>

#include <cmath>

namespace plat {

namespace {

// Adds the outline to the current path, for the caller to fill or clip with. The radius is held to
// half the shorter side, so 15 on a 40 by 20 rectangle becomes 10 and the corners can't overlap.
// cairo_arc() draws the straight edges by joining the current point to the start of the next arc.
void roundedRect(cairo_t* cr, Rect r, double radius) {
  if (radius <= 0) {
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    return;
  }
  radius = std::min(radius, std::min(r.width, r.height) / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.width - radius, r.y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, r.x + r.width - radius, r.y + r.height - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, r.x + radius, r.y + r.height - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

DrawingContext::DrawingContext(Size size, bool opaque, double scale) : size_(size), scale_(scale) {
  // Written with ! so that NaN is refused as well. The limits below are checked in double, before
  // a cast to int could overflow.
  if (!(scale > 0) || !(size.width > 0) || !(size.height > 0)) return;
  double w = std::ceil(size.width * scale), h = std::ceil(size.height * scale);
  if (w > Picture::kMaxDimension || h > Picture::kMaxDimension || w * h > static_cast<double>(Picture::kMaxPixels))
    return;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return;
  }
  // The context created next takes its own reference to the surface, so surface_ and cr_ can be
  // released in either order.
  surface_ = std::shared_ptr<cairo_surface_t>(s, cairo_surface_destroy);
  cr_ = cairo_create(s);
  if (opaque) {
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_paint(cr_);
  }
  cairo_scale(cr_, scale, scale);
}

DrawingContext::~DrawingContext() {
  if (cr_) cairo_destroy(cr_);
}

void DrawingContext::saveState() {
  if (cr_) cairo_save(cr_);
}
void DrawingContext::restoreState() {
  if (cr_) cairo_restore(cr_);
}
void DrawingContext::translate(double x, double y) {
  if (cr_) cairo_translate(cr_, x, y);
}
void DrawingContext::scaleBy(double sx, double sy) {
  // A zero factor would make the matrix singular and put the cairo context in an error state.
  if (cr_ && sx != 0 && sy != 0) cairo_scale(cr_, sx, sy);
}
void DrawingContext::rotate(double radians) {
  if (cr_) cairo_rotate(cr_, radians);
}
void DrawingContext::concat(double a, double b, double c, double d, double tx, double ty) {
  if (!cr_ || a * d - b * c == 0) return;  // a singular matrix would break the context
  cairo_matrix_t m;
  cairo_matrix_init(&m, a, b, c, d, tx, ty);
  cairo_transform(cr_, &m);
}
void DrawingContext::clip(Rect rect, double cornerRadius) {
  if (!cr_) return;
  roundedRect(cr_, rect, cornerRadius);
  // Intersects with the clip already set, so the area can only shrink until an earlier state is
  // restored.
  cairo_clip(cr_);
}

void DrawingContext::record(DrawOp op) {
  if (!recording_) return;
  // With scale 2 and translate(10, 5), cairo holds xx = 2 and x0 = 20; dividing stores 1 and 10,
  // so the recorded matrix doesn't depend on the scale.
  if (cr_) {
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    // Without the context's own scale.
    op.ctm[0] = m.xx / scale_;
    op.ctm[1] = m.yx / scale_;
    op.ctm[2] = m.xy / scale_;
    op.ctm[3] = m.yy / scale_;
    op.ctm[4] = m.x0 / scale_;
    op.ctm[5] = m.y0 / scale_;
  }
  ops_.push_back(std::move(op));
}

void DrawingContext::moveTo(double x, double y) {
  current_ = {x, y};
  havePoint_ = true;
}

void DrawingContext::lineTo(double x, double y) {
  // Without a start point there is no segment to add, and the call only sets the point.
  if (havePoint_) path_.push_back({current_, {x, y}});
  current_ = {x, y};
  havePoint_ = true;
}

void DrawingContext::strokePath() {
  if (cr_ && !path_.empty()) {
    cairo_save(cr_);
    // cairo_save() doesn't cover the path, so leftovers have to be dropped by hand.
    cairo_new_path(cr_);
    for (const auto& [a, b] : path_) {
      cairo_move_to(cr_, a.x, a.y);
      cairo_line_to(cr_, b.x, b.y);
    }
    cairo_set_source_rgba(cr_, stroke_.red, stroke_.green, stroke_.blue, stroke_.alpha);
    cairo_set_line_width(cr_, lineWidth_);
    cairo_stroke(cr_);
    cairo_restore(cr_);
  }
  DrawOp op;
  op.kind = DrawOp::Kind::Stroke;
  op.segments = std::move(path_);
  op.color = stroke_;
  op.lineWidth = lineWidth_;
  record(std::move(op));
  // The contents are unspecified after the move above, so the container is cleared before it is
  // used again.
  path_.clear();
  havePoint_ = false;
}

void DrawingContext::fillRect(Rect rect) {
  Color c = fill_;
  fillRect(rect, c);
}

void DrawingContext::fillRect(Rect rect, Color color, double cornerRadius) {
  DrawOp op;
  op.kind = DrawOp::Kind::Fill;
  op.rect = rect;
  op.color = color;
  record(std::move(op));
  if (!cr_) return;
  cairo_save(cr_);
  roundedRect(cr_, rect, cornerRadius);
  cairo_set_source_rgba(cr_, color.red, color.green, color.blue, color.alpha);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void DrawingContext::drawPicture(const Picture& picture, Rect rect, double alpha, std::string_view tag) {
  DrawOp op;
  op.kind = DrawOp::Kind::Picture;
  op.rect = rect;
  op.text = std::string(tag);
  record(std::move(op));
  // The operation is already recorded, even when nothing gets drawn. A side of zero would make the
  // scale below singular.
  if (!cr_ || picture.empty() || rect.width <= 0 || rect.height <= 0) return;
  cairo_save(cr_);
  // cairo_paint_with_alpha() covers the whole clip area, so this confines it to rect. It comes
  // before the matrix changes because rect is in the caller's coordinates.
  cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
  cairo_clip(cr_);
  cairo_translate(cr_, rect.x, rect.y);
  cairo_scale(cr_, rect.width / picture.width(), rect.height / picture.height());
  cairo_set_source_surface(cr_, picture.surface(), 0, 0);
  cairo_paint_with_alpha(cr_, alpha);
  cairo_restore(cr_);
}

void DrawingContext::drawText(std::string_view text, Rect rect, const Font& font, Color color,
                              TextAlignment alignment, bool centreVertically) {
  DrawOp op;
  op.kind = DrawOp::Kind::Text;
  op.rect = rect;
  op.color = color;
  op.text = std::string(text);
  op.font = font;
  record(std::move(op));
  // The plat:: prefix picks the free function; the plain name would find this member first.
  if (cr_) plat::drawText(cr_, text, rect, font, color, alignment, centreVertically);
}

// Sends drawing to a separate layer that endGroup() paints in one go, so two overlapping opaque
// shapes at alpha 0.5 show no seam where they overlap. Each call needs a matching endGroup(),
// which also undoes matrix and clip changes made inside the group.
void DrawingContext::beginGroup() {
  if (cr_) cairo_push_group(cr_);
}
void DrawingContext::endGroup(double alpha) {
  if (!cr_) return;
  cairo_pop_group_to_source(cr_);
  cairo_paint_with_alpha(cr_, alpha);
}

// Returns a copy, so later drawing doesn't alter a picture already handed out. Its size is in
// device pixels: 100 by 50 at scale 2 gives 200 by 100.
Picture DrawingContext::image() const {
  if (!surface_) return Picture();
  cairo_surface_flush(surface_.get());
  int w = cairo_image_surface_get_width(surface_.get()), h = cairo_image_surface_get_height(surface_.get());
  cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* c = cairo_create(copy);
  // Takes colour and alpha over unchanged instead of blending them with the new surface.
  cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(c, surface_.get(), 0, 0);
  cairo_paint(c);
  cairo_destroy(c);
  cairo_surface_flush(copy);
  return Picture(std::shared_ptr<cairo_surface_t>(copy, cairo_surface_destroy));
}

}  // namespace plat
