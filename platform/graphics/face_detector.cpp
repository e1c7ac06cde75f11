/*
 * Finds faces in a picture shown upright and hands their bounds back in the stored grid.
 * features() does the part common to both detectors: it turns the picture, calls the virtual
 * detectUpright() and maps each rectangle back. make() picks the detector from a process-wide
 * switch, so changing the switch affects later detectors, not existing ones.
 */
#include "platform/graphics/face_detector.h"

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <cmath>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

namespace plat {

namespace {
std::atomic<bool> g_marker{false};
}

// Codes 0 to 3 are the plain rotations (EXIF 1, 3, 8, 6), 4 to 7 the mirrored forms (EXIF 2, 4, 5,
// 7).
int orientationForExif(int exif) {
  switch (exif) {
    case 1: return 0;
    case 2: return 4;
    case 3: return 1;
    case 4: return 5;
    case 5: return 6;
    case 6: return 3;
    case 7: return 7;
    case 8: return 2;
    default: return -1;
  }
}

std::vector<Rect> FaceDetector::features(const Picture& picture, int exifOrientation) const {
  const int code = orientationForExif(exifOrientation);
  if (picture.empty() || code < 0) return {};
  std::optional<Picture> upright = picture.remapped(code);
  if (!upright) return {};
  std::vector<Rect> out;
  const double gw = picture.width(), gh = picture.height();
  // Turning can swap a rectangle's corners, so two opposite ones are mapped and then put in order.
  // For a half turn of a 48 x 36 picture, (22, 21) and (28, 31) map to (26, 15) and (20, 5),
  // giving x 20, y 5, 6 wide and 10 high.
  for (const Rect& r : detectUpright(*upright)) {
    double xs[2], ys[2];
    Picture::shownToGrid(code, gw, gh, r.x, r.y, &xs[0], &ys[0]);
    Picture::shownToGrid(code, gw, gh, r.x + r.width, r.y + r.height, &xs[1], &ys[1]);
    out.push_back({std::min(xs[0], xs[1]), std::min(ys[0], ys[1]), std::abs(xs[1] - xs[0]), std::abs(ys[1] - ys[0])});
  }
  return out;
}

std::unique_ptr<FaceDetector> FaceDetector::make() {
  if (g_marker) return std::make_unique<MarkerFaceDetector>();
  return std::make_unique<CascadeFaceDetector>();
}

void FaceDetector::useMarkerDetector(bool yes) { g_marker = yes; }

// Looks only at the configured path, not at the file; loaded() tells whether the classifier could
// be read.
bool FaceDetector::cascadeAvailable() { return KUVO_FACE_CASCADE[0] != '\0'; }

// --- cascade -------------------------------------------------------------------------

struct CascadeFaceDetector::Impl {
  cv::CascadeClassifier classifier;
  bool loaded = false;
};

CascadeFaceDetector::CascadeFaceDetector() : impl_(std::make_unique<Impl>()) {
  // Detection runs on the caller's thread: no worker pool of OpenCV's own.
  static const bool inline_ = [] {
    // Runs once, at the first construction, but the setting holds for OpenCV in the whole process.
    cv::setNumThreads(0);
    return true;
  }();
  (void)inline_;
  if (cascadeAvailable()) {
    try {
      impl_->loaded = impl_->classifier.load(KUVO_FACE_CASCADE);
    } catch (const cv::Exception&) {
      impl_->loaded = false;
    }
  }
}

// Defined here because deleting impl_ needs the complete Impl.
CascadeFaceDetector::~CascadeFaceDetector() = default;

bool CascadeFaceDetector::loaded() const { return impl_->loaded; }

std::vector<Rect> CascadeFaceDetector::detectUpright(const Picture& upright) const {
  if (!impl_->loaded || upright.empty()) return {};
  const int w = upright.width(), h = upright.height();
  cv::Mat grey(h, w, CV_8UC1);
  for (int y = 0; y < h; ++y) {
    auto* row = grey.ptr<std::uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      std::uint32_t p = upright.pixel(x, y);
      const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      // The weights add up to 256, so the shift keeps white at 255; pure red gives 255 x 77 >> 8 =
      // 76.
      row[x] = static_cast<std::uint8_t>((r * 77 + g * 150 + b * 29) >> 8);
    }
  }
  cv::equalizeHist(grey, grey);
  std::vector<cv::Rect> found;
  try {
    // The scale step is 1.1, a face needs at least 8 overlapping hits, and nothing below 40 x 40
    // pixels is reported.
    impl_->classifier.detectMultiScale(grey, found, 1.1, 8, 0, cv::Size(40, 40));
  } catch (const cv::Exception&) {
    return {};
  }
  std::vector<Rect> out;
  for (const auto& r : found) out.push_back({double(r.x), double(r.y), double(r.width), double(r.height)});
  return out;
}

// --- marker --------------------------------------------------------------------------

std::vector<Rect> MarkerFaceDetector::detectUpright(const Picture& upright) const {
  const int w = upright.width(), h = upright.height();
  std::vector<std::uint8_t> seen(static_cast<std::size_t>(w) * h, 0);
  auto marker = [&](int x, int y) { return upright.pixel(x, y) == 0xFFFF00FFu; };
  std::vector<Rect> out;
  std::vector<std::pair<int, int>> stack;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (seen[static_cast<std::size_t>(y) * w + x] || !marker(x, y)) continue;
      int x0 = x, x1 = x, y0 = y, y1 = y;
      // An explicit stack instead of recursion, so a large block cannot exhaust the call stack.
      stack.assign(1, {x, y});
      seen[static_cast<std::size_t>(y) * w + x] = 1;
      while (!stack.empty()) {
        auto [cx, cy] = stack.back();
        stack.pop_back();
        x0 = std::min(x0, cx), x1 = std::max(x1, cx), y0 = std::min(y0, cy), y1 = std::max(y1, cy);
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            int nx = cx + dx, ny = cy + dy;
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            auto& s = seen[static_cast<std::size_t>(ny) * w + nx];
            if (s || !marker(nx, ny)) continue;
            // Marked when pushed, not when popped, so a pixel with several marker neighbours
            // enters the stack once.
            s = 1;
            stack.push_back({nx, ny});
          }
      }
      // The bounds are inclusive: columns 20 to 25 are 25 - 20 + 1 = 6 wide.
      out.push_back({double(x0), double(y0), double(x1 - x0 + 1), double(y1 - y0 + 1)});
    }
  return out;
}

}  // namespace plat
