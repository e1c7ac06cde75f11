// I420 picture operations (turns, flips, mirrors, centred crop and placement),
// plane conversions, the overlay glyphs and the composite-picture layouts.
//
// Every I420 picture here is width x height luma bytes followed by the U and V
// planes of (width / 2) x (height / 2) bytes each, i.e. width x height x 3 / 2
// bytes in all. Width and height must be even, positive and at most
// MEDIA_MAX_PICTURE_DIMENSION; other sizes are refused (result 0, nothing
// written).
#pragma once

#include <cstddef>
#include <cstdint>

#include "coresdk/media/MediaDefines.h"

// Transform flags of TransformI420.
constexpr uint32_t I420_TRANSFORM_FLIP = 0x1;      // upside down
constexpr uint32_t I420_TRANSFORM_MIRROR = 0x2;    // left-right
constexpr uint32_t I420_TRANSFORM_ROTATE90 = 0x4;  // clockwise
constexpr uint32_t I420_TRANSFORM_ROTATE180 = 0x8;
constexpr uint32_t I420_TRANSFORM_ROTATE270 = 0x10;  // 90 degrees counter-clockwise

// Rotation and mirror bits of a frame's flags (and of the local flags).
constexpr uint32_t MEDIA_FRAME_MIRROR = 0x1000;
constexpr uint32_t MEDIA_FRAME_ROTATE90 = 0x2000;
constexpr uint32_t MEDIA_FRAME_ROTATE180 = 0x4000;
constexpr uint32_t MEDIA_FRAME_ROTATE270 = 0x8000;

// Bytes of an I420 picture of this size as laid out above; 0 when refused.
size_t I420PictureSize(int width, int height);

// One turn (the first of 0x4, 0x8, 0x10), then the mirror (0x2) or else the
// flip (0x1). A quarter turn gives a height x width picture. dst may equal src.
// 1 when something was done, 0 otherwise.
int TransformI420(int width, int height, const uint8_t* src, uint8_t* dst, uint32_t flags);

// Transform flags that bring a frame with frameFlags to the local orientation.
uint32_t GetTransformFlags(uint32_t frameFlags, uint32_t localFlags);

// Crops a centred window: a landscape or square picture keeps its height and
// takes width height^2 / width, a portrait one keeps its width and takes height
// width^2 / height; the computed side is raised to a multiple of 4 but never
// past the picture. The window's size is written to outWidth/outHeight (0 when
// nothing was cropped); dst must hold an I420 picture of that size.
int CropI420Centred(int width, int height, const uint8_t* src, int* outWidth, int* outHeight, uint8_t* dst);

// Copies the overlap of source and destination centred; fill bit 0x1 paints
// the uncovered borders black.
int PlaceI420Centred(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth, int dstHeight,
                     uint32_t fill);

// Plane conversions into I420 (src and dst must not overlap).
int NV12ToI420(int width, int height, const uint8_t* src, uint8_t* dst);
int NV21ToI420(int width, int height, const uint8_t* src, uint8_t* dst);
int YV12ToI420(int width, int height, const uint8_t* src, uint8_t* dst);
// Exchanges the two chroma planes in place.
int SwapUVPlanes(int width, int height, uint8_t* picture);

// Adds 100 (modulo 256) to every luma byte under a set glyph bit; the glyph
// is one byte per row, most significant bit leftmost, at most 8 columns.
// Drawing stops one pixel before the right and bottom edges.
void DrawGlyph(uint8_t* luma, int width, int height, int x, int y, int glyphWidth, int glyphRows,
               const uint8_t* glyph);

// The 8 x 16 glyph of the date-and-time overlay for '0'..'9', ':' and '-'
// (16 bytes), nullptr for any other character.
const uint8_t* GetOverlayGlyph(char c);
constexpr int OVERLAY_GLYPH_WIDTH = 8;
constexpr int OVERLAY_GLYPH_ROWS = 16;

// Rectangle of one cell of a composite layout. 0, or -1 for a layout or cell
// above 15 (outputs untouched).
int GetCompositeCell(int totalWidth, int totalHeight, int layout, int cell, int* x, int* y, int* width, int* height);
