/*
 * Turns camera frames into lists of decoded QR and EAN-13 codes and hands them to a delegate. A
 * frame enters through process, which copies the delegate and the wanted types under the mutex,
 * scans with readCodes outside it and posts the result to the main queue. A non-empty list of
 * types is accepted only while the output is attached, so a session has to take the output first.
 * Frames without a code post nothing.
 */
#include "platform/media/metadata_output.h"

#include <zbar.h>

#include <algorithm>
#include <stdexcept>

#include "platform/core/dispatch.h"
#include "platform/media/capture.h"
#include "platform/media/media_journal.h"

using namespace zbar;

namespace plat {

namespace {

bool wanted(const std::vector<std::string>& types, const char* type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

std::vector<MetadataObject> readCodes(const PixelBuffer& frame, const std::vector<std::string>& types) {
  const bool qr = wanted(types, kMetadataObjectTypeQRCode), ean = wanted(types, kMetadataObjectTypeEAN13Code);
  const int w = frame.width(), h = frame.height();
  if ((!qr && !ean) || w <= 0 || h <= 0) return {};
  // A grey picture for the reader.
  std::vector<unsigned char> grey(static_cast<std::size_t>(w) * h);
  const std::uint8_t* base = frame.baseAddress();
  const std::size_t stride = frame.bytesPerRow();
  if (frame.pixelFormat() == kPixelFormatBGRA) {
    if (stride < static_cast<std::size_t>(w) * 4) return {};
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = base + static_cast<std::size_t>(y) * stride;
      // The weights add up to 256, so the shift by 8 divides them out and white stays 255 (255 *
      // 256 >> 8). Bytes lie in the order blue, green, red, alpha, hence red at offset 2.
      for (int x = 0; x < w; ++x)
        grey[static_cast<std::size_t>(y) * w + x] =
            static_cast<unsigned char>((row[x * 4 + 2] * 77 + row[x * 4 + 1] * 150 + row[x * 4] * 29) >> 8);
    }
  } else if (frame.isPlanar()) {
    // Only the first plane is read, one byte a pixel. Short rows or too few of them give no codes
    // instead of a read past the plane.
    if (stride < static_cast<std::size_t>(w) || frame.heightOfPlane(0) < h) return {};
    for (int y = 0; y < h; ++y)
      std::copy_n(base + static_cast<std::size_t>(y) * stride, w, grey.begin() + static_cast<std::ptrdiff_t>(y) * w);
  } else {
    return {};
  }
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  // ZBAR_NONE addresses every symbology: all go off first, then just the wanted ones on.
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  if (qr) {
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    // The code's own bytes, without guessing at a text encoding.
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  }
  if (ean) zbar_image_scanner_set_config(scanner, ZBAR_EAN13, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(w), static_cast<unsigned>(h));
  // With no cleanup handler zbar neither copies nor frees the pixels, so grey has to outlive the
  // image.
  zbar_image_set_data(image, grey.data(), grey.size(), nullptr);
  std::vector<MetadataObject> out;
  if (zbar_scan_image(scanner, image) > 0) {
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s)) {
      zbar_symbol_type_t t = zbar_symbol_get_type(s);
      const char* type = t == ZBAR_QRCODE ? kMetadataObjectTypeQRCode : t == ZBAR_EAN13 ? kMetadataObjectTypeEAN13Code : nullptr;
      if (!type || !wanted(types, type)) continue;
      // The explicit length keeps zero bytes inside a code. The string is a copy, since the
      // symbol's data goes away with the image.
      out.push_back({type, std::string(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s))});
    }
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return out;
}

std::shared_ptr<MetadataOutput> MetadataOutput::create() {
  // Recorded before the fault check, so a refused call shows in the journal too.
  MediaJournal::record("MetadataOutput.create");
  if (MediaFaults::take("MetadataOutput.create")) return nullptr;
  return std::make_shared<MetadataOutput>();
}

void MetadataOutput::setMetadataObjectsDelegate(Delegate delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::vector<std::string> MetadataOutput::availableMetadataObjectTypes() const {
  if (!attached_) return {};
  return {kMetadataObjectTypeQRCode, kMetadataObjectTypeEAN13Code};
}

void MetadataOutput::setMetadataObjectTypes(const std::vector<std::string>& types) {
  auto available = availableMetadataObjectTypes();
  // Every type is checked before the list is stored, so a throw leaves the old list in place.
  for (const auto& t : types)
    if (!wanted(available, t.c_str())) throw std::invalid_argument("metadata object type not available: " + t);
  std::lock_guard lock(mutex_);
  types_ = types;
}

std::vector<std::string> MetadataOutput::metadataObjectTypes() const {
  std::lock_guard lock(mutex_);
  return types_;
}

void MetadataOutput::process(const PixelBuffer& frame) {
  std::vector<std::string> types;
  Delegate delegate;
  {
    std::lock_guard lock(mutex_);
    types = types_;
    delegate = delegate_;
  }
  if (!delegate || types.empty()) return;
  std::vector<MetadataObject> codes = readCodes(frame, types);
  if (codes.empty()) return;
  ++posted_;
  // The closure owns the delegate and the codes and does not touch this object: a report already
  // posted still goes to the old delegate after a new one is set.
  dispatchMainAsync([delegate = std::move(delegate), codes = std::move(codes)] { delegate(codes); });
}

}  // namespace plat
