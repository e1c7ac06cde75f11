// A picture held as 32-bit pixels (Cairo's ARGB32, premultiplied alpha), read from and
// written as PNG (Cairo) and JPEG (libjpeg-turbo). A default-made picture is empty:
// no pixels, width and height 0.
//
// Files and encoded bytes are outside input: pictures wider or higher than
// kMaxDimension, or with more than kMaxPixels pixels, are refused before any pixel
// memory is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace plat {

class Picture {
 public:
  using Bytes = std::vector<std::uint8_t>;
  static constexpr int kMaxDimension = 16384;
  static constexpr std::int64_t kMaxPixels = 64ll * 1024 * 1024;

  Picture() = default;
  // A picture of that size in one colour (0xAARRGGBB); nothing for a refused size.
  static std::optional<Picture> make(int width, int height, std::uint32_t argb = 0xFF000000u);
  // PNG or JPEG bytes, by their signature.
  static std::optional<Picture> fromData(const Bytes& data);
  static std::optional<Picture> imageWithContentsOfFile(const std::filesystem::path& path);
  // The bytes of a regular file of at most 256 MiB.
  static std::optional<Bytes> readFile(const std::filesystem::path& path);
  // A copy of 32-bit pixels laid out B, G, R, A in memory (premultiplied), rows of
  // `bytesPerRow` bytes (at least width x 4); nothing for a refused size or stride.
  static std::optional<Picture> fromBGRA(const std::uint8_t* data, int width, int height,
                                         std::size_t bytesPerRow);

  bool empty() const { return !surface_; }
  int width() const;
  int height() const;
  // 0xAARRGGBB (premultiplied); 0 outside the picture.
  std::uint32_t pixel(int x, int y) const;
  void setPixel(int x, int y, std::uint32_t argb);

  // Encodings; empty bytes when the picture cannot be encoded (an empty picture).
  Bytes PNGRepresentation() const;
  // quality from 0.0 to 1.0.
  Bytes JPEGRepresentation(double quality) const;
  // Writes the PNG encoding to a file; false when it cannot be encoded or written.
  bool writePNG(const std::filesystem::path& path) const;

  // --- scale, orientation and pixel remaps (picture_transform.cpp) -------------------
  // Pixels per point, and how the stored grid is shown: 0 up, 1 down, 2 left (shown a
  // quarter turn anticlockwise), 3 right (a quarter turn clockwise), 4-7 the same
  // mirrored (4 flipped left to right, 5 top to bottom, 6 the grid transposed, 7 the
  // grid transposed about the other diagonal). A new picture is at scale 1, up.
  double scale() const { return scale_; }
  int imageOrientation() const { return orientation_; }
  static bool validOrientation(int code) { return code >= 0 && code <= 7; }
  // The same pixels at another scale and orientation (nothing for a scale that is not
  // positive or an orientation outside 0-7).
  std::optional<Picture> withScaleAndOrientation(double scale, int orientation) const;
  // The size as shown, in points: the grid's sides exchanged for 2, 3, 6 and 7, divided
  // by the scale.
  double pointWidth() const;
  double pointHeight() const;
  // The picture stretched to exactly that many pixels (scale 1, up).
  std::optional<Picture> scaledToSize(int width, int height) const;
  // The part of the grid inside the rectangle (pixels, clipped to the grid; scale 1, up);
  // nothing when no pixel is left.
  std::optional<Picture> cropped(double x, double y, double width, double height) const;
  // A new grid that looks as this grid shown with the orientation code (scale 1, up):
  // pixel remaps, no resampling. Nothing for a code outside 0-7 or an empty picture.
  std::optional<Picture> remapped(int orientation) const;
  // Where a point of the grid as shown with the orientation falls in the stored grid of
  // `gridWidth` by `gridHeight` (continuous coordinates, origin top left).
  static void shownToGrid(int orientation, double gridWidth, double gridHeight, double sx, double sy, double* gx,
                          double* gy);

  // The Cairo surface (null for an empty picture).
  cairo_surface_t* surface() const { return surface_.get(); }
  explicit Picture(std::shared_ptr<cairo_surface_t> surface) : surface_(std::move(surface)) {}

 private:
  std::shared_ptr<cairo_surface_t> surface_;
  double scale_ = 1;
  int orientation_ = 0;
};

}  // namespace plat
