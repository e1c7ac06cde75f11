/*
 * Turns, mirrors, crops, places and converts I420 pictures, and supplies overlay glyphs and
 * composite-cell rectangles. Public picture functions first refuse null pointers and unusable
 * sizes, then split the buffer into its three planes and treat each as a tightly packed byte image
 * whose stride is its width. TransformI420 reduces its flags to at most one turn and one mirror or
 * flip, and passes them through PictureOp and PlaneOp; quarter turns end in an 8 x 8 block
 * transpose. Nothing here keeps state between calls: the two tables are constant, and scratch
 * buffers live only for one call.
 */
#include "coresdk/media/PictureUtils.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Even sides make each chroma plane exactly a quarter of the luma: 6 x 4 has 24 luma bytes and two
// planes of 3 x 2 = 6, 36 in all. The offsets and halvings below rely on this.
bool UsableI420(int width, int height) {
  return width > 0 && height > 0 && (width % 2) == 0 && (height % 2) == 0 &&
         static_cast<uint32_t>(width) <= MEDIA_MAX_PICTURE_DIMENSION &&
         static_cast<uint32_t>(height) <= MEDIA_MAX_PICTURE_DIMENSION;
}

// The offset counts bytes from the start of the picture. There is no stride field because rows
// follow each other without padding.
struct Plane {
  int width;
  int height;
  size_t offset;
};

// Y, U and V planes of an I420 picture (sizes already checked).
void I420Planes(int width, int height, Plane planes[3]) {
  // Widened before multiplying, so the product is formed in size_t and not in int.
  const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t chroma = luma / 4;
  planes[0] = {width, height, 0};
  planes[1] = {width / 2, height / 2, luma};
  planes[2] = {width / 2, height / 2, luma + chroma};
}

enum class Op { RotateCW, Rotate180, RotateCCW, Mirror, Flip };

// Eight bytes in the low half of a 16-byte vector, and the halves back out.
// The vectors are the compilers' generic ones: their interleaves become the
// target's unpack (x86) or zip (ARM) instructions.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
// The same 16 bytes seen as wider lanes. Casting between these types with bit_cast moves no data,
// but lets a shuffle carry two or four bytes as one unit.
typedef uint16_t Words8 __attribute__((vector_size(16)));
typedef uint32_t Longs4 __attribute__((vector_size(16)));
typedef uint64_t Quads2 __attribute__((vector_size(16)));

// Copies through memcpy because a block may start at any pixel, so the address need not be aligned
// for a 64-bit read.
Bytes16 Load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return std::bit_cast<Bytes16>(Quads2{v, 0});
}

// Lane 0 is the first eight bytes in memory order, so this undoes the placement made by Load8.
void StoreLow(uint8_t* p, Bytes16 v) {
  const uint64_t x = std::bit_cast<Quads2>(v)[0];
  std::memcpy(p, &x, sizeof x);
}

void StoreHigh(uint8_t* p, Bytes16 v) {
  const uint64_t x = std::bit_cast<Quads2>(v)[1];
  std::memcpy(p, &x, sizeof x);
}

// Transposes an 8 x 8 block: byte j of source row i goes to byte i of
// destination row j; rows are a signed step apart. Three rounds of
// interleaving: bytes of row pairs, then their 16-bit pairs, then their
// 32-bit quads.
inline __attribute__((always_inline)) void Transpose8x8(const uint8_t* in, ptrdiff_t inStep, uint8_t* out,
                                                       ptrdiff_t outStep) {
  // All eight rows are loaded before anything is stored. A negative inStep reads them from the
  // bottom up, which is how the clockwise turn gets its reversal without a separate pass.
  Bytes16 r[8];
  for (int k = 0; k < 8; ++k) r[k] = Load8(in + k * inStep);
  Words8 t[4];
  for (int k = 0; k < 4; ++k) {
    // Indices 0-15 pick from the first vector and 16-31 from the second. Only the low halves are
    // used, since Load8 leaves the upper eight bytes zero. The result pairs column 0 of both rows,
    // then column 1, and so on.
    const Bytes16 z = __builtin_shufflevector(r[2 * k], r[2 * k + 1], 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22,
                                              7, 23);
    t[k] = std::bit_cast<Words8>(z);
  }
  Longs4 u[4];
  for (int k = 0; k < 2; ++k) {
    const Words8 lo = __builtin_shufflevector(t[2 * k], t[2 * k + 1], 0, 8, 1, 9, 2, 10, 3, 11);
    const Words8 hi = __builtin_shufflevector(t[2 * k], t[2 * k + 1], 4, 12, 5, 13, 6, 14, 7, 15);
    u[k] = std::bit_cast<Longs4>(lo);      // columns 0-3 of rows 4k .. 4k + 3
    u[k + 2] = std::bit_cast<Longs4>(hi);  // columns 4-7
  }
  for (int k = 0; k < 2; ++k) {
    // Joins the quads of rows 0-3 and 4-7 into whole 8-byte columns. For k = 0, lo holds columns 0
    // and 1 and hi columns 2 and 3; k = 1 gives columns 4 to 7. Each column becomes one output
    // row.
    const Longs4 lo = __builtin_shufflevector(u[2 * k], u[2 * k + 1], 0, 4, 1, 5);
    const Longs4 hi = __builtin_shufflevector(u[2 * k], u[2 * k + 1], 2, 6, 3, 7);
    const Bytes16 a = std::bit_cast<Bytes16>(lo);
    const Bytes16 b = std::bit_cast<Bytes16>(hi);
    uint8_t* row = out + 4 * k * outStep;
    StoreLow(row, a);
    StoreHigh(row + outStep, a);
    StoreLow(row + 2 * outStep, b);
    StoreHigh(row + 3 * outStep, b);
  }
}

// Quarter turn of a w x h plane into an h x w one. Output row r is source
// column r from the bottom up (clockwise) or source column w - 1 - r from the
// top down (counter-clockwise). The plane is walked in square tiles that fit
// the first-level cache together with their output, 8 x 8 blocks at a time;
// the strips right and below the last whole block go pixel by pixel.
template <bool clockwise>
void QuarterTurn(const uint8_t* src, int w, int h, uint8_t* dst) {
  // Must stay a multiple of 8, otherwise blocks would straddle tile borders and be written twice.
  constexpr int kTile = 64;
  // Single-pixel form of the turn, and the definition the block path has to agree with. Clockwise,
  // the 2 x 2 plane a b / c d becomes c a / d b: output (0, 0) reads source row 1, column 0.
  auto at = [&](int r, int c) -> uint8_t {
    return clockwise ? src[static_cast<size_t>(h - 1 - c) * w + r] : src[static_cast<size_t>(c) * w + (w - 1 - r)];
  };
  const int rows = w;  // output rows
  const int cols = h;  // output columns
  // Clearing the low three bits rounds down to a multiple of 8, so 75 gives 72. A side below 8
  // gives 0, and the pixel loop does the whole plane.
  const int blockRows = rows & ~7;
  const int blockCols = cols & ~7;
  for (int r0 = 0; r0 < blockRows; r0 += kTile) {
    const int rEnd = std::min(r0 + kTile, blockRows);
    for (int c0 = 0; c0 < blockCols; c0 += kTile) {
      const int cEnd = std::min(c0 + kTile, blockCols);
      for (int br = r0; br < rEnd; br += 8) {
        for (int bc = c0; bc < cEnd; bc += 8) {
          // Output rows br .. br + 7, columns bc .. bc + 7.
          const ptrdiff_t sw = w;
          const ptrdiff_t dw = cols;
          if constexpr (clockwise) {
            // Output column bc comes from source row h - 1 - bc, and the following columns from
            // the rows above it, hence the negative source step. The last row read, h - 8 - bc, is
            // never negative because bc is at most h - 8.
            Transpose8x8(src + (h - 1 - bc) * sw + br, -sw, dst + br * dw + bc, dw);
          } else {
            // Source columns run against output rows here. The block is read from column w - 8 -
            // br, whose first column belongs to output row br + 7, so the output is written from
            // its bottom row upwards.
            Transpose8x8(src + bc * sw + (w - 8 - br), sw, dst + (br + 7) * dw + bc, -dw);
          }
        }
      }
    }
  }
  for (int r = 0; r < rows; ++r) {
    uint8_t* out = dst + static_cast<size_t>(r) * cols;
    // Rows covered by blocks need only the strip from blockCols on; rows below the last block are
    // done from column 0.
    for (int c = r < blockRows ? blockCols : 0; c < cols; ++c) out[c] = at(r, c);
  }
}

// One operation on one plane; src and dst must not overlap.
void PlaneOp(Op op, const uint8_t* src, int w, int h, uint8_t* dst) {
  switch (op) {
    case Op::RotateCW:
      QuarterTurn<true>(src, w, h, dst);
      break;
    case Op::RotateCCW:
      QuarterTurn<false>(src, w, h, dst);
      break;
    case Op::Rotate180:
      // Reversing both row order and column order is a half turn; the sides stay as they are.
      for (int r = 0; r < h; ++r) {
        const uint8_t* in = src + static_cast<size_t>(h - 1 - r) * w;
        uint8_t* out = dst + static_cast<size_t>(r) * w;
        for (int c = 0; c < w; ++c) out[c] = in[w - 1 - c];
      }
      break;
    case Op::Mirror:
      for (int r = 0; r < h; ++r) {
        const uint8_t* in = src + static_cast<size_t>(r) * w;
        uint8_t* out = dst + static_cast<size_t>(r) * w;
        for (int c = 0; c < w; ++c) out[c] = in[w - 1 - c];
      }
      break;
    case Op::Flip:
      for (int r = 0; r < h; ++r) {
        // Columns keep their order, so whole rows can be copied.
        std::memcpy(dst + static_cast<size_t>(r) * w, src + static_cast<size_t>(h - 1 - r) * w, static_cast<size_t>(w));
      }
      break;
  }
}

// Whole-picture operation; src and dst must not overlap.
void PictureOp(Op op, const uint8_t* src, int width, int height, uint8_t* dst) {
  Plane planes[3];
  I420Planes(width, height, planes);
  // The source offsets also serve the output: a quarter turn swaps a plane's sides but keeps its
  // byte count, so each plane starts at the same place in both pictures.
  for (const Plane& p : planes) PlaneOp(op, src + p.offset, p.width, p.height, dst + p.offset);
}

// Tests two half-open ranges of equal length; buffers that merely touch do not overlap.
bool Overlaps(const uint8_t* a, const uint8_t* b, size_t size) { return a < b + size && b < a + size; }

// Plain copy of a rectangle between two planes.
void CopyRect(const uint8_t* src, int srcStride, int sx, int sy, uint8_t* dst, int dstStride, int dx, int dy, int w,
              int h) {
  // Coordinates are in pixels of the given plane, so callers halve them for chroma. Nothing is
  // clipped: the rectangle must already lie inside both planes.
  for (int r = 0; r < h; ++r) {
    std::memcpy(dst + static_cast<size_t>(dy + r) * dstStride + dx, src + static_cast<size_t>(sy + r) * srcStride + sx,
                static_cast<size_t>(w));
  }
}

// The order is tied to GetOverlayGlyph: digits sit at their own value, ':' at 10 and '-' at 11.
constexpr uint8_t kGlyphs[12][16] = {
    {0x00, 0x00, 0x00, 0x18, 0x24, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x24, 0x18, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x08, 0x38, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x3e, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x3c, 0x42, 0x42, 0x42, 0x02, 0x04, 0x08, 0x10, 0x20, 0x42, 0x7e, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x3c, 0x42, 0x42, 0x02, 0x04, 0x18, 0x04, 0x02, 0x42, 0x42, 0x3c, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x04, 0x0c, 0x0c, 0x14, 0x24, 0x24, 0x44, 0x7f, 0x04, 0x04, 0x1f, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x7e, 0x40, 0x40, 0x40, 0x78, 0x44, 0x02, 0x02, 0x42, 0x44, 0x38, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x18, 0x24, 0x40, 0x40, 0x5c, 0x62, 0x42, 0x42, 0x42, 0x22, 0x1c, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x7e, 0x42, 0x04, 0x04, 0x08, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x3c, 0x42, 0x42, 0x42, 0x24, 0x18, 0x24, 0x42, 0x42, 0x42, 0x3c, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x38, 0x44, 0x42, 0x42, 0x42, 0x46, 0x3a, 0x02, 0x02, 0x24, 0x18, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x18, 0x00, 0x00, 0x00, 0x00, 0x18, 0x18, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
};

// Composite cells in twelfths of the whole picture: x, y, width, height.
struct Cell {
  // Twelfths express halves (6), thirds (4) and quarters (3) as whole numbers.
  uint8_t x, y, w, h;
};

constexpr int kCellsPerLayout = 16;

// Filled at compile time and indexed by layout, then cell. Each layout set up here has one cell
// more than its number, so layout 8 has nine. Entries not assigned stay zero and read as empty
// rectangles.
struct Layouts {
  Cell cells[16][kCellsPerLayout] = {};
  constexpr Layouts() {
    cells[0][0] = {0, 0, 12, 12};
    // Cell 0 is the right half and cell 1 the left one.
    cells[1][0] = {6, 0, 6, 12};
    cells[1][1] = {0, 0, 6, 12};
    // Cells run left to right, then down: i = 3 lands at x 6, y 6.
    for (int i = 0; i < 4; ++i) cells[3][i] = {static_cast<uint8_t>((i % 2) * 6), static_cast<uint8_t>((i / 2) * 6), 6, 6};
    // One large cell of three quarters per side, then four small ones down the right column; the
    // remaining three fill the bottom row.
    cells[7][0] = {0, 0, 9, 9};
    for (int i = 0; i < 4; ++i) cells[7][1 + i] = {9, static_cast<uint8_t>(i * 3), 3, 3};
    cells[7][5] = {3, 9, 3, 3};
    cells[7][6] = {6, 9, 3, 3};
    // The eighth picture takes the one square of the bottom row left free.
    cells[7][7] = {0, 9, 3, 3};
    for (int i = 0; i < 9; ++i) cells[8][i] = {static_cast<uint8_t>((i % 3) * 4), static_cast<uint8_t>((i / 3) * 4), 4, 4};
    for (int i = 0; i < 16; ++i) cells[15][i] = {static_cast<uint8_t>((i % 4) * 3), static_cast<uint8_t>((i / 4) * 3), 3, 3};
  }
};

constexpr Layouts kLayouts;

}  // namespace

size_t I420PictureSize(int width, int height) {
  if (!UsableI420(width, height)) return 0;
  return static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
}

// Picks the steps from the flags, then chooses a route by whether scratch memory is needed. Every
// return of 0 happens before dst is written.
int TransformI420(int width, int height, const uint8_t* src, uint8_t* dst, uint32_t flags) {
  if (!src || !dst || !UsableI420(width, height)) return 0;
  const size_t size = I420PictureSize(width, height);

  bool haveTurn = true;
  Op turn = Op::RotateCW;
  // Tested in this order, so the first turn flag wins: 0x4 with 0x8 turns by 90 only.
  if (flags & I420_TRANSFORM_ROTATE90) {
    turn = Op::RotateCW;
  } else if (flags & I420_TRANSFORM_ROTATE180) {
    turn = Op::Rotate180;
  } else if (flags & I420_TRANSFORM_ROTATE270) {
    turn = Op::RotateCCW;
  } else {
    haveTurn = false;
  }
  bool havePost = true;
  Op post = Op::Mirror;
  if (flags & I420_TRANSFORM_MIRROR) {
    post = Op::Mirror;
  } else if (flags & I420_TRANSFORM_FLIP) {
    post = Op::Flip;
  } else {
    havePost = false;
  }
  if (!haveTurn && !havePost) return 0;

  // Two steps, or one step onto its own source, go through a scratch picture.
  const bool needScratch = (haveTurn && havePost) || Overlaps(src, dst, size);
  std::unique_ptr<uint8_t[]> scratch;
  if (needScratch) {
    // The non-throwing form turns a failed allocation into a result of 0 instead of an exception.
    scratch.reset(new (std::nothrow) uint8_t[size]);
    if (!scratch) return 0;
  }

  int w = width;
  int h = height;
  if (haveTurn && havePost) {
    // The source is read completely into scratch before dst is touched, so this route also works
    // when both are the same buffer.
    PictureOp(turn, src, w, h, scratch.get());
    // A quarter turn exchanged the sides, and the second step must see the new ones: 640 x 480 is
    // now 480 x 640.
    if (turn != Op::Rotate180) std::swap(w, h);
    PictureOp(post, scratch.get(), w, h, dst);
  } else if (needScratch) {
    // The buffers overlap, so the step reads from a copy; otherwise it would overwrite pixels it
    // has yet to read.
    std::memcpy(scratch.get(), src, size);
    PictureOp(haveTurn ? turn : post, scratch.get(), w, h, dst);
  } else {
    PictureOp(haveTurn ? turn : post, src, w, h, dst);
  }
  return 1;
}

// Adds both angles modulo 360, so 270 + 180 = 450 gives 90. A mirror on both sides cancels out,
// and only a difference sets the flag.
uint32_t GetTransformFlags(uint32_t frameFlags, uint32_t localFlags) {
  auto degrees = [](uint32_t f) {
    if (f & MEDIA_FRAME_ROTATE90) return 90;
    if (f & MEDIA_FRAME_ROTATE180) return 180;
    if (f & MEDIA_FRAME_ROTATE270) return 270;
    return 0;
  };
  uint32_t flags = 0;
  switch ((degrees(frameFlags) + degrees(localFlags)) % 360) {
    case 90:
      flags = I420_TRANSFORM_ROTATE90;
      break;
    case 180:
      flags = I420_TRANSFORM_ROTATE180;
      break;
    case 270:
      flags = I420_TRANSFORM_ROTATE270;
      break;
    default:
      break;
  }
  if ((frameFlags & MEDIA_FRAME_MIRROR) != (localFlags & MEDIA_FRAME_MIRROR)) flags |= I420_TRANSFORM_MIRROR;
  return flags;
}

int CropI420Centred(int width, int height, const uint8_t* src, int* outWidth, int* outHeight, uint8_t* dst) {
  // Cleared before the checks, so a refused call also reports an empty window.
  if (outWidth) *outWidth = 0;
  if (outHeight) *outHeight = 0;
  if (!src || !dst || !outWidth || !outHeight || !UsableI420(width, height)) return 0;

  const bool landscape = width >= height;
  const int64_t kept = landscape ? height : width;
  const int64_t full = landscape ? width : height;
  // Whole-number division: 640 x 480 gives 480 x 480 / 640 = 360, while 8 x 2 gives 4 / 8 = 0 and
  // ends below without a crop.
  int64_t side = kept * kept / full;
  // Rounds up to a multiple of 4: 22 x 20 gives 400 / 22 = 18, raised to 20. For 6 x 6 the raised
  // 8 is brought back to 6 by the next step.
  if (side % 4) side += 4 - side % 4;
  // Rounding up must not take the window past the picture.
  side = std::min<int64_t>(side, full) & ~int64_t{1};
  if (side <= 0) return 0;

  const int cw = landscape ? static_cast<int>(side) : width;
  const int ch = landscape ? height : static_cast<int>(side);
  // Kept even so that chroma starts at exactly half of it: 640 x 480 starts at column 140 in luma
  // and 70 in chroma. An offset of 1, as for 22 x 20, becomes 0.
  const int offset = static_cast<int>(((full - side) / 2) & ~int64_t{1});
  const int ox = landscape ? offset : 0;
  const int oy = landscape ? 0 : offset;

  Plane sp[3];
  Plane dp[3];
  I420Planes(width, height, sp);
  // Laid out for the window's own size, so the result is a packed picture without gaps.
  I420Planes(cw, ch, dp);
  for (int i = 0; i < 3; ++i) {
    const int div = i == 0 ? 1 : 2;
    CopyRect(src + sp[i].offset, sp[i].width, ox / div, oy / div, dst + dp[i].offset, dp[i].width, 0, 0,
             dp[i].width, dp[i].height);
  }
  *outWidth = cw;
  *outHeight = ch;
  return 1;
}

int PlaceI420Centred(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth, int dstHeight,
                     uint32_t fill) {
  if (!src || !dst || !UsableI420(srcWidth, srcHeight) || !UsableI420(dstWidth, dstHeight)) return 0;
  // Each axis takes the smaller side. On that axis the larger picture gets the offset and the
  // other starts at 0: 4 x 2 into 8 x 6 lands at column 2, row 2.
  const int cw = std::min(srcWidth, dstWidth);
  const int ch = std::min(srcHeight, dstHeight);
  const int sx = ((srcWidth - cw) / 2) & ~1;
  const int sy = ((srcHeight - ch) / 2) & ~1;
  const int dx = ((dstWidth - cw) / 2) & ~1;
  const int dy = ((dstHeight - ch) / 2) & ~1;

  Plane sp[3];
  Plane dp[3];
  I420Planes(srcWidth, srcHeight, sp);
  I420Planes(dstWidth, dstHeight, dp);
  // Paints the whole destination first; the copy below then covers the middle. Black is luma 0
  // with neutral chroma 128, and luma / 2 bytes span both chroma planes.
  if (fill & 0x1) {
    const size_t luma = static_cast<size_t>(dstWidth) * dstHeight;
    std::memset(dst, 0, luma);
    std::memset(dst + luma, 128, luma / 2);
  }
  for (int i = 0; i < 3; ++i) {
    const int div = i == 0 ? 1 : 2;
    CopyRect(src + sp[i].offset, sp[i].width, sx / div, sy / div, dst + dp[i].offset, dp[i].width, dx / div, dy / div,
             cw / div, ch / div);
  }
  return 1;
}

namespace {

// Separates interleaved chroma pairs into two planes. With uFirst, the pairs 10 20, 11 21 become U
// 10 11 and V 20 21; without it the planes change places.
int SplitChroma(int width, int height, const uint8_t* src, uint8_t* dst, bool uFirst) {
  if (!src || !dst || !UsableI420(width, height)) return 0;
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t quarter = luma / 4;
  std::memcpy(dst, src, luma);
  const uint8_t* uv = src + luma;
  uint8_t* u = dst + luma;
  uint8_t* v = u + quarter;
  for (size_t i = 0; i < quarter; ++i) {
    u[i] = uv[2 * i + (uFirst ? 0 : 1)];
    v[i] = uv[2 * i + (uFirst ? 1 : 0)];
  }
  return 1;
}

}  // namespace

int NV12ToI420(int width, int height, const uint8_t* src, uint8_t* dst) {
  return SplitChroma(width, height, src, dst, true);
}

int NV21ToI420(int width, int height, const uint8_t* src, uint8_t* dst) {
  return SplitChroma(width, height, src, dst, false);
}

int YV12ToI420(int width, int height, const uint8_t* src, uint8_t* dst) {
  if (!src || !dst || !UsableI420(width, height)) return 0;
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t quarter = luma / 4;
  std::memcpy(dst, src, luma);
  // The source stores V before U, so its second quarter is copied first.
  std::memcpy(dst + luma, src + luma + quarter, quarter);
  std::memcpy(dst + luma + quarter, src + luma, quarter);
  return 1;
}

int SwapUVPlanes(int width, int height, uint8_t* picture) {
  if (!picture || !UsableI420(width, height)) return 0;
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t quarter = luma / 4;
  // One plane of scratch is enough for the exchange. If it cannot be allocated, the picture is
  // left unchanged.
  std::unique_ptr<uint8_t[]> tmp(new (std::nothrow) uint8_t[quarter]);
  if (!tmp) return 0;
  uint8_t* u = picture + luma;
  uint8_t* v = u + quarter;
  std::memcpy(tmp.get(), u, quarter);
  std::memcpy(u, v, quarter);
  std::memcpy(v, tmp.get(), quarter);
  return 1;
}

void DrawGlyph(uint8_t* luma, int width, int height, int x, int y, int glyphWidth, int glyphRows,
               const uint8_t* glyph) {
  if (!luma || !glyph || width <= 0 || height <= 0 || glyphRows <= 0) return;
  if (y >= height - 1) return;
  // A glyph row is a single byte, so there are no bits past the eighth column.
  const int columns = std::min(glyphWidth, 8);
  // The last row drawn is height - 3 and the last column width - 2: in a 10 x 12 picture, rows up
  // to 9 and columns up to 8.
  for (int i = 0; i < glyphRows && y + i + 1 < height - 1; ++i) {
    const int row = y + i;
    // Skipped rather than ended, so a glyph starting above or left of the picture still shows its
    // visible part.
    if (row < 0) continue;
    for (int j = 0; j < columns && x + j < width - 1; ++j) {
      const int col = x + j;
      if (col < 0) continue;
      if (glyph[i] & (0x80u >> j)) {
        uint8_t& p = luma[static_cast<size_t>(row) * width + col];
        // The wrapping sum differs from the old value for every background: 200 becomes 300 - 256
        // = 44.
        p = static_cast<uint8_t>(p + 100);
      }
    }
  }
}

// The pointer refers to the constant table and must not be freed. DrawGlyph ignores nullptr, so
// unsupported characters can be passed straight on and draw nothing.
const uint8_t* GetOverlayGlyph(char c) {
  if (c >= '0' && c <= '9') return kGlyphs[c - '0'];
  if (c == ':') return kGlyphs[10];
  if (c == '-') return kGlyphs[11];
  return nullptr;
}

// An unassigned layout or cell still returns 0, with a rectangle of zero width and height, so
// callers need to look at the size as well as the result.
int GetCompositeCell(int totalWidth, int totalHeight, int layout, int cell, int* x, int* y, int* width, int* height) {
  if (layout < 0 || layout > 15 || cell < 0 || cell >= kCellsPerLayout) return -1;
  const Cell& c = kLayouts.cells[layout][cell];
  // Each value is cut down separately: a third of 100 is 33, so three such cells end at 99 and
  // leave one pixel uncovered. The product is formed in 64 bits.
  auto part = [](int total, int twelfths) { return static_cast<int>(static_cast<int64_t>(total) * twelfths / 12); };
  if (x) *x = part(totalWidth, c.x);
  if (y) *y = part(totalHeight, c.y);
  if (width) *width = part(totalWidth, c.w);
  if (height) *height = part(totalHeight, c.h);
  return 0;
}
