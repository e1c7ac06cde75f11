/*
 * Stretches, crops and remaps a picture's stored grid, and works out its shown size. Operations
 * that produce new pixels take their memory from newSurface and return a fresh picture at scale 1,
 * up, while changing scale and orientation only copies the handle and shares the pixels. The pixel
 * remap and the point mapping encode the same eight orientations in opposite directions, so a
 * change to one needs the matching change to the other.
 */
#include <cairo.h>
#include <libyuv.h>

#include <cmath>

#include "platform/graphics/picture.h"

namespace plat {

namespace {

bool quarterTurned(int orientation) { return orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7; }

// Returns null for a refused size or a failed allocation. Both limits matter: 16384 x 4096 is
// exactly kMaxPixels and passes, while 16384 x 16384 passes the side check but not the pixel
// count.
std::shared_ptr<cairo_surface_t> newSurface(int w, int h) {
  if (w <= 0 || h <= 0 || w > Picture::kMaxDimension || h > Picture::kMaxDimension ||
      static_cast<std::int64_t>(w) * h > Picture::kMaxPixels)
    return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  // Cairo reports failure through an error surface, not a null pointer, so the status has to be
  // checked.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return std::shared_ptr<cairo_surface_t>(s, cairo_surface_destroy);
}

}  // namespace

std::optional<Picture> Picture::withScaleAndOrientation(double scale, int orientation) const {
  // The negated comparison refuses NaN along with zero and negative scales; the finite check
  // refuses infinity.
  if (!(scale > 0) || !std::isfinite(scale) || !validOrientation(orientation)) return std::nullopt;
  Picture p = *this;
  p.scale_ = scale;
  p.orientation_ = orientation;
  return p;
}

// A 200 x 100 grid at scale 2 and orientation 3 is 100 / 2 = 50 points wide and 200 / 2 = 100
// high.
double Picture::pointWidth() const { return (quarterTurned(orientation_) ? height() : width()) / scale_; }
double Picture::pointHeight() const { return (quarterTurned(orientation_) ? width() : height()) / scale_; }

std::optional<Picture> Picture::scaledToSize(int w, int h) const {
  if (empty()) return std::nullopt;
  auto s = newSurface(w, h);
  if (!s) return std::nullopt;
  cairo_t* cr = cairo_create(s.get());
  // The scale must be set before the source, because Cairo fixes the source pattern to the
  // coordinates in force when it is set.
  cairo_scale(cr, static_cast<double>(w) / width(), static_cast<double>(h) / height());
  cairo_set_source_surface(cr, surface_.get(), 0, 0);
  // Edges continue their border pixels instead of fading into transparency.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s.get());
  return Picture(s);
}

std::optional<Picture> Picture::cropped(double x, double y, double w, double h) const {
  if (empty() || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  // Edges round outwards, so partly covered pixels are kept: x = 1.5 with width 1 takes columns 1
  // and 2. Clipping to the grid comes before the casts to int, which keeps the values in range.
  double x0 = std::max(0.0, std::floor(x)), y0 = std::max(0.0, std::floor(y));
  double x1 = std::min<double>(width(), std::ceil(x + w)), y1 = std::min<double>(height(), std::ceil(y + h));
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const int cx = static_cast<int>(x0), cy = static_cast<int>(y0);
  const int cw = static_cast<int>(x1 - x0), ch = static_cast<int>(y1 - y0);
  auto s = newSurface(cw, ch);
  if (!s) return std::nullopt;
  cairo_surface_flush(surface_.get());
  const unsigned char* src = cairo_image_surface_get_data(surface_.get());
  const int srcStride = cairo_image_surface_get_stride(surface_.get());
  unsigned char* dst = cairo_image_surface_get_data(s.get());
  const int dstStride = cairo_image_surface_get_stride(s.get());
  // The source pointer starts cy rows down and cx pixels of 4 bytes across; each surface keeps its
  // own stride.
  libyuv::ARGBCopy(src + static_cast<std::size_t>(cy) * srcStride + static_cast<std::size_t>(cx) * 4, srcStride, dst,
                   dstStride, cw, ch);
  cairo_surface_mark_dirty(s.get());
  return Picture(s);
}

// Works in two steps: a rotation by a multiple of 90 degrees, then a left-to-right flip for codes
// 4 to 7. Code 5, for example, is a half turn followed by the flip, which leaves the grid flipped
// top to bottom.
std::optional<Picture> Picture::remapped(int orientation) const {
  if (empty() || !validOrientation(orientation)) return std::nullopt;
  const int w = width(), h = height();
  const bool turned = quarterTurned(orientation);
  auto out = newSurface(turned ? h : w, turned ? w : h);
  if (!out) return std::nullopt;
  cairo_surface_flush(surface_.get());
  const unsigned char* src = cairo_image_surface_get_data(surface_.get());
  const int srcStride = cairo_image_surface_get_stride(surface_.get());
  unsigned char* dst = cairo_image_surface_get_data(out.get());
  const int dstStride = cairo_image_surface_get_stride(out.get());
  libyuv::RotationMode turn = libyuv::kRotate0;
  switch (orientation) {
    case 1: case 5: turn = libyuv::kRotate180; break;
    case 2: case 7: turn = libyuv::kRotate270; break;  // anticlockwise
    case 3: case 6: turn = libyuv::kRotate90; break;   // clockwise
    default: break;
  }
  // The width and height passed here are the source's; the destination was already made with its
  // sides exchanged for quarter turns.
  int rc = libyuv::ARGBRotate(src, srcStride, dst, dstStride, w, h, turn);
  if (rc == 0 && orientation >= 4) {
    // The mirrored forms: the turned grid flipped left to right.
    auto tmp = newSurface(cairo_image_surface_get_width(out.get()), cairo_image_surface_get_height(out.get()));
    if (!tmp) return std::nullopt;
    unsigned char* t = cairo_image_surface_get_data(tmp.get());
    rc = libyuv::ARGBMirror(dst, dstStride, t, cairo_image_surface_get_stride(tmp.get()),
                            cairo_image_surface_get_width(out.get()), cairo_image_surface_get_height(out.get()));
    out = tmp;
  }
  if (rc != 0) return std::nullopt;
  // Comes after the flip, since out may by then be a different surface.
  cairo_surface_mark_dirty(out.get());
  return Picture(out);
}

// The inverse of remapped() for one point. On a 3 x 2 grid with code 3, the shown point (0.5, 0.5)
// gives x = 0.5 and y = 2 - 0.5 = 1.5, the centre of the stored pixel in column 0, row 1. Codes
// outside 0-7 leave the point as it is.
void Picture::shownToGrid(int orientation, double gw, double gh, double sx, double sy, double* gx, double* gy) {
  double x = sx, y = sy;
  switch (orientation) {
    case 1: x = gw - sx; y = gh - sy; break;
    case 2: x = gw - sy; y = sx; break;
    case 3: x = sy; y = gh - sx; break;
    case 4: x = gw - sx; y = sy; break;
    case 5: x = sx; y = gh - sy; break;
    case 6: x = sy; y = sx; break;
    case 7: x = gw - sy; y = gh - sx; break;
    default: break;
  }
  *gx = x;
  *gy = y;
}

}  // namespace plat
