/*
 * Decodes, encodes and gives pixel access to a picture held as a Cairo image surface, one 32-bit
 * ARGB word a pixel with the colours multiplied by alpha. Data is recognised as PNG or JPEG by its
 * first bytes, and sizes pass sizeAllowed() before pixel memory is taken. Cairo handles PNG
 * through byte callbacks; libjpeg's errors come back by longjmp, so the two JPEG functions keep to
 * plain C state.
 */
#include "platform/graphics/picture.h"

#include <cairo.h>
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace plat {

namespace {

// Takes ownership of the surface. Cairo reports a failed creation through the surface's status,
// not by null, so a failed one is destroyed here and callers need to test only for null.
std::shared_ptr<cairo_surface_t> own(cairo_surface_t* s) {
  if (!s) return nullptr;
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return std::shared_ptr<cairo_surface_t>(s, cairo_surface_destroy);
}

// The sides are 64-bit and checked before the product, so w * h cannot overflow.
bool sizeAllowed(std::int64_t w, std::int64_t h) {
  return w > 0 && h > 0 && w <= Picture::kMaxDimension && h <= Picture::kMaxDimension &&
         w * h <= Picture::kMaxPixels;
}

// --- PNG ------------------------------------------------------------------------------

struct ReadCursor {
  const Picture::Bytes* data;
  size_t pos;
};

cairo_status_t readFromBytes(void* closure, unsigned char* out, unsigned int length) {
  auto* c = static_cast<ReadCursor*>(closure);
  // All or nothing: a request past the end is an error and leaves pos where it was.
  if (c->pos + length > c->data->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, c->data->data() + c->pos, length);
  c->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

cairo_status_t writeToBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<Picture::Bytes*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// The first chunk has a fixed place: 8 signature bytes, 4 of length, the type at 12, the width at
// 16 and the height at 20. With 13 data bytes and a 4-byte checksum it ends at 33.
std::optional<Picture> decodePNG(const Picture::Bytes& data) {
  // The header's size is checked before Cairo takes memory for the pixels.
  if (data.size() < 33) return std::nullopt;
  // Big-endian, so 00 00 01 E0 is 480. In 64 bits a top byte of 0x80 or more gives a large number
  // and not a negative one.
  auto be32 = [&](size_t at) {
    return (std::int64_t(data[at]) << 24) | (std::int64_t(data[at + 1]) << 16) |
           (std::int64_t(data[at + 2]) << 8) | std::int64_t(data[at + 3]);
  };
  if (std::memcmp(data.data() + 12, "IHDR", 4) != 0 || !sizeAllowed(be32(16), be32(20))) return std::nullopt;
  ReadCursor cursor{&data, 0};
  auto s = own(cairo_image_surface_create_from_png_stream(readFromBytes, &cursor));
  if (!s) return std::nullopt;
  return Picture(s);
}

// --- JPEG -----------------------------------------------------------------------------

struct JpegError {
  // Must stay the first member: libjpeg knows only this part, and jpegErrorExit casts its address
  // back to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg's default handler ends the process, and a replacement must not return to the library.
// The jump runs no destructors, so the functions it lands in hold no C++ objects that own
// anything.
void jpegErrorExit(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  std::longjmp(err->jump, 1);
}

void jpegQuiet(j_common_ptr, int) {}
void jpegNoOutput(j_common_ptr) {}

// Plain C state only between setjmp and longjmp.
bool decodeJPEGInto(const unsigned char* data, unsigned long size, cairo_surface_t** out) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegQuiet;
  err.mgr.output_message = jpegNoOutput;
  // Changed after setjmp, read after a longjmp: volatile.
  cairo_surface_t* volatile surface = nullptr;
  unsigned char* volatile row = nullptr;
  // Gives 0 when first called and non-zero when a libjpeg call below fails; then whatever exists
  // so far is freed.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    if (surface) cairo_surface_destroy(surface);
    std::free(row);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, size);
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
      !sizeAllowed(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Set after the header, which fills in defaults, and before the start, which fixes the output
  // format. Greyscale files then arrive as three components too.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  int w = static_cast<int>(info.output_width), h = static_cast<int>(info.output_height);
  surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    jpeg_destroy_decompress(&info);
    cairo_surface_destroy(surface);
    return false;
  }
  row = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(w) * 3));
  if (!row) {
    jpeg_destroy_decompress(&info);
    cairo_surface_destroy(surface);
    return false;
  }
  // Cairo must finish its own drawing before the pixels are touched directly, and is told of the
  // change by cairo_surface_mark_dirty afterwards.
  cairo_surface_flush(surface);
  unsigned char* pixels = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row};
    // Taken before the read, which advances output_scanline.
    int y = static_cast<int>(info.output_scanline);
    if (jpeg_read_scanlines(&info, rows, 1) != 1) break;
    auto* dst = reinterpret_cast<std::uint32_t*>(pixels + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      // JPEG has no alpha, so each pixel is made opaque: bytes 0x12, 0x34, 0x56 become 0xFF123456.
      dst[x] = 0xFF000000u | (std::uint32_t(row[x * 3]) << 16) | (std::uint32_t(row[x * 3 + 1]) << 8) |
               std::uint32_t(row[x * 3 + 2]);
    }
  }
  cairo_surface_mark_dirty(surface);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::free(row);
  *out = surface;
  // The caller now owns the surface; on a false return it has been freed and *out is left alone.
  return true;
}

// libjpeg allocates *outBuf and the caller frees it, also after a failure.
bool encodeJPEG(cairo_surface_t* surface, int quality, unsigned char** outBuf, unsigned long* outSize) {
  jpeg_compress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegQuiet;
  err.mgr.output_message = jpegNoOutput;
  unsigned char* volatile row = nullptr;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    std::free(row);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, outBuf, outSize);
  int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, and the quality replaces tables the defaults set, so
  // this order is fixed.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  row = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(w) * 3));
  if (!row) {
    jpeg_destroy_compress(&info);
    return false;
  }
  cairo_surface_flush(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  while (info.next_scanline < info.image_height) {
    auto* src = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<size_t>(info.next_scanline) * stride);
    for (int x = 0; x < w; ++x) {
      std::uint32_t p = src[x];
      unsigned a = p >> 24;
      // Undoes the multiplication by alpha, with rounding: a 128 and c 64 give (64 x 255 + 64) /
      // 128 = 128. The cap is for a colour above its alpha, and a fully transparent pixel turns
      // black. The alpha itself is not kept.
      auto un = [a](unsigned c) { return a == 0 ? 0u : a == 255 ? c : std::min(255u, (c * 255 + a / 2) / a); };
      row[x * 3] = static_cast<unsigned char>(un((p >> 16) & 0xFF));
      row[x * 3 + 1] = static_cast<unsigned char>(un((p >> 8) & 0xFF));
      row[x * 3 + 2] = static_cast<unsigned char>(un(p & 0xFF));
    }
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::free(row);
  return true;
}

}  // namespace

std::optional<Picture> Picture::make(int width, int height, std::uint32_t argb) {
  if (!sizeAllowed(width, height)) return std::nullopt;
  auto s = own(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (!s) return std::nullopt;
  cairo_t* cr = cairo_create(s.get());
  // argb has unmultiplied colours here, and Cairo stores them multiplied: 0x80FF0000 is kept as
  // 0x80800000. The SOURCE operator writes the alpha instead of blending with what is there.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        (argb >> 24) / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return Picture(s);
}

std::optional<Picture> Picture::fromData(const Bytes& data) {
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() >= 8 && std::memcmp(data.data(), png, 8) == 0) return decodePNG(data);
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    cairo_surface_t* s = nullptr;
    if (!decodeJPEGInto(data.data(), static_cast<unsigned long>(data.size()), &s)) return std::nullopt;
    return Picture(std::shared_ptr<cairo_surface_t>(s, cairo_surface_destroy));
  }
  return std::nullopt;
}

std::optional<Picture::Bytes> Picture::readFile(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overloads report a missing or unreadable path without throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto size = std::filesystem::file_size(path, ec);
  // 256u << 20 is 268435456 bytes (256 MiB); a larger file is refused before it is read.
  if (ec || size > (256u << 20)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<Picture> Picture::imageWithContentsOfFile(const std::filesystem::path& path) {
  std::optional<Bytes> data = readFile(path);
  if (!data) return std::nullopt;
  return fromData(*data);
}

int Picture::width() const { return surface_ ? cairo_image_surface_get_width(surface_.get()) : 0; }
int Picture::height() const { return surface_ ? cairo_image_surface_get_height(surface_.get()) : 0; }

std::uint32_t Picture::pixel(int x, int y) const {
  // Outside the picture the answer is 0, the same as for a fully transparent pixel.
  if (!surface_ || x < 0 || y < 0 || x >= width() || y >= height()) return 0;
  cairo_surface_flush(surface_.get());
  const unsigned char* data = cairo_image_surface_get_data(surface_.get());
  int stride = cairo_image_surface_get_stride(surface_.get());
  return reinterpret_cast<const std::uint32_t*>(data + static_cast<size_t>(y) * stride)[x];
}

void Picture::setPixel(int x, int y, std::uint32_t argb) {
  if (!surface_ || x < 0 || y < 0 || x >= width() || y >= height()) return;
  cairo_surface_flush(surface_.get());
  unsigned char* data = cairo_image_surface_get_data(surface_.get());
  int stride = cairo_image_surface_get_stride(surface_.get());
  // Stored as given, unlike in make(): with alpha below 255 the colours must already be multiplied
  // by it.
  reinterpret_cast<std::uint32_t*>(data + static_cast<size_t>(y) * stride)[x] = argb;
  cairo_surface_mark_dirty(surface_.get());
}

Picture::Bytes Picture::PNGRepresentation() const {
  Bytes out;
  if (!surface_) return out;
  // A failure midway may leave part of a PNG in out, so it is dropped and empty means failure.
  if (cairo_surface_write_to_png_stream(surface_.get(), writeToBytes, &out) != CAIRO_STATUS_SUCCESS) out.clear();
  return out;
}

Picture::Bytes Picture::JPEGRepresentation(double quality) const {
  Bytes out;
  if (!surface_) return out;
  if (!(quality >= 0.0)) quality = 0.0;  // also NaN
  if (quality > 1.0) quality = 1.0;
  // Maps 0 to 1 onto 1 to 100 with rounding: 0.85 gives 85, while 0.004 gives 0 and is raised to
  // 1.
  int q = static_cast<int>(quality * 100.0 + 0.5);
  if (q < 1) q = 1;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (encodeJPEG(surface_.get(), q, &buf, &size) && buf) out.assign(buf, buf + size);
  std::free(buf);
  return out;
}

std::optional<Picture> Picture::fromBGRA(const std::uint8_t* data, int width, int height,
                                         std::size_t bytesPerRow) {
  // Rows may be padded but not short: width 10 needs at least 40 bytes a row, and 64 is accepted.
  if (!data || !sizeAllowed(width, height) || bytesPerRow < static_cast<std::size_t>(width) * 4) return std::nullopt;
  auto s = own(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (!s) return std::nullopt;
  cairo_surface_flush(s.get());
  unsigned char* dst = cairo_image_surface_get_data(s.get());
  const int stride = cairo_image_surface_get_stride(s.get());
  // Copied row by row because the two strides may differ. The bytes go in unchanged: on a
  // little-endian machine B, G, R, A reads as an ARGB word, with colours expected to be multiplied
  // by alpha already.
  for (int y = 0; y < height; ++y)
    std::memcpy(dst + static_cast<std::size_t>(y) * stride, data + static_cast<std::size_t>(y) * bytesPerRow,
                static_cast<std::size_t>(width) * 4);
  cairo_surface_mark_dirty(s.get());
  return Picture(s);
}

bool Picture::writePNG(const std::filesystem::path& path) const {
  // Encoded before the file is opened, so a failed encode does not truncate an existing file.
  const Bytes png = PNGRepresentation();
  if (png.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

}  // namespace plat
