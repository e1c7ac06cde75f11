// Camera frames from pictures: a camera whose frames show a picture (stretched to the
// preset's size) or a picture file, and BGRA buffers to push into a session.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/graphics/picture.h"
#include "platform/media/capture.h"

namespace plat {

// A BGRA buffer holding the picture's pixels, rows padded by `rowPadding` bytes.
std::shared_ptr<PixelBuffer> bgraBufferFromPicture(const Picture& picture, int rowPadding = 0);
// The pixels of a BGRA buffer as a picture (a copy); nothing for another format.
std::optional<Picture> pictureFromBGRABuffer(const PixelBuffer& buffer);

// Frame sources for CameraSpec::frameSource. For a pixel format other than BGRA they
// make the synthetic frames.
decltype(CameraSpec::frameSource) pictureFrames(Picture picture);
// The picture in the file; the synthetic frames when it cannot be read.
decltype(CameraSpec::frameSource) fileFrames(const std::filesystem::path& path);

}  // namespace plat
