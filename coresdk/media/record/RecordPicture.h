// I420 picture fitting shared by the record task and the file sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Paints an I420 picture black (luma 0, chroma 128).
void FillBlackI420(uint8_t* picture, int width, int height);

// Scales src into dst (both I420). false on a refused size.
bool ScaleI420(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth, int dstHeight);

// Brings a picture to the target size by a clip mode: 0 crop the centre to
// the inverse aspect ratio and scale; 1 place the centre, cropping what is
// larger, black around; 2 fit inside with the picture's aspect ratio (sides
// rounded to a multiple of 4), black borders; 3 (and any other) scale.
bool FitPictureByClipMode(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth, int dstHeight,
                          uint32_t clipMode, std::vector<uint8_t>& scratch);

// Brings a picture turned by a quarter (srcWidth = dstHeight, srcHeight =
// dstWidth) back to the target size: 3 scale; 2 scale to the target height
// keeping its shape and centre with black sides; 1 place the centre with
// black borders; 0 (and any other) crop the centre to the inverse aspect
// ratio and scale.
bool FitTurnedPicture(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth, int dstHeight,
                      uint32_t clipMode, std::vector<uint8_t>& scratch);
