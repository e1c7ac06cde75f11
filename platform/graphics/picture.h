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

  // The Cairo surface (null for an empty picture).
  cairo_surface_t* surface() const { return surface_.get(); }
  explicit Picture(std::shared_ptr<cairo_surface_t> surface) : surface_(std::move(surface)) {}

 private:
  std::shared_ptr<cairo_surface_t> surface_;
};

}  // namespace plat
