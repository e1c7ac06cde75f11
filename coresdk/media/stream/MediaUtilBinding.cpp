// The media util record filled with the library's own entries.
#include "coresdk/media/stream/MediaStreamModules.h"

namespace {

// Passes its six arguments on unchanged and gives the record a function of exactly the pointer
// type its decoder entry declares.
int32_t DecoderOpen(uint32_t codecId, uint32_t width, uint32_t height, uint32_t outWidth, uint32_t outHeight,
                    uint32_t outPixelFormat)
{
    return DOMU_VideoDecoderOpen(codecId, width, height, outWidth, outHeight, outPixelFormat);
}

}  // namespace

// Replaces the null defaults of the eight entries and leaves szFileName as it was. Convert tests
// for null entries, so an unbound record makes its conversions fail.
void BindMediaUtilModule(MEDIA_UTIL_MODULE& module)
{
    module.VideoEncoderOpen = &DOMU_VideoEncoderOpen;
    module.VideoEncode = &DOMU_VideoEncode;
    module.VideoEncoderClose = &DOMU_VideoEncoderClose;
    module.VideoDecoderOpen = &DecoderOpen;
    module.VideoDecode = &DOMU_VideoDecode;
    module.VideoDecoderClose = &DOMU_VideoDecoderClose;
    module.ConvertPicture = &DOMU_ConvertPicture;
    module.GetPictureSize = &DOMU_GetPictureSize;
}
