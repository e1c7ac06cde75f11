/*
 * Converts between pictures and BGRA pixel buffers, and wraps a picture as a camera frame source.
 * The file source loads its picture once and passes it to the picture source, whose lambda owns it
 * and copies the pixels into a new buffer at every BGRA request.
 */
#include "platform/media/frame_sources.h"

#include <cstring>

namespace plat {

std::shared_ptr<PixelBuffer> bgraBufferFromPicture(const Picture& picture, int rowPadding) {
  if (picture.empty() || rowPadding < 0 || rowPadding > 4096) return nullptr;
  const int w = picture.width(), h = picture.height();
  PixelBuffer::Plane plane;
  plane.width = w;
  plane.height = h;
  // A width of 3 with a padding of 8 gives rows of 20 bytes, the last 8 left at zero.
  plane.bytesPerRow = static_cast<std::size_t>(w) * 4 + static_cast<std::size_t>(rowPadding);
  plane.bytes.assign(plane.bytesPerRow * static_cast<std::size_t>(h), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = picture.pixel(x, y);
      // Copied as bytes, because a padding such as 6 puts later rows off 4-byte alignment.
      std::memcpy(&plane.bytes[static_cast<std::size_t>(y) * plane.bytesPerRow + static_cast<std::size_t>(x) * 4], &p, 4);
    }
  return std::make_shared<PixelBuffer>(kPixelFormatBGRA, w, h, std::vector<PixelBuffer::Plane>{std::move(plane)});
}

std::optional<Picture> pictureFromBGRABuffer(const PixelBuffer& buffer) {
  if (buffer.pixelFormat() != kPixelFormatBGRA) return std::nullopt;
  return Picture::fromBGRA(buffer.baseAddress(), buffer.width(), buffer.height(), buffer.bytesPerRow());
}

decltype(CameraSpec::frameSource) pictureFrames(Picture picture) {
  return [picture = std::move(picture)](std::uint32_t format, int w, int h,
                                        std::uint32_t n) -> std::shared_ptr<PixelBuffer> {
    if (format != kPixelFormatBGRA) return makeSyntheticBuffer(format, w, h, n, 0);
    if (picture.width() == w && picture.height() == h) return bgraBufferFromPicture(picture);
    auto scaled = picture.scaledToSize(w, h);
    return scaled ? bgraBufferFromPicture(*scaled) : nullptr;
  };
}

decltype(CameraSpec::frameSource) fileFrames(const std::filesystem::path& path) {
  auto picture = Picture::imageWithContentsOfFile(path);
  // An empty function, which a caller must test before calling.
  if (!picture) return {};
  return pictureFrames(std::move(*picture));
}

}  // namespace plat
