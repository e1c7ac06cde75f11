/*
 * Builds solid-colour pictures and Gaussian-blurred copies. The blur is split into two
 * one-dimensional passes that share one weight table: the first averages along rows from one float
 * buffer into another, the second averages down columns and packs the result into a new Cairo
 * surface. The background variant runs the same blur on the global queue, then hands the result to
 * the main loop.
 */
#include "platform/graphics/picture_effects.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/core/dispatch.h"
#include "platform/core/main_loop.h"

namespace plat {

namespace {

std::uint32_t argbOf(Color c) {
  // Clamping keeps a component such as 1.2 from spilling into the neighbouring byte; 0.5 becomes
  // 128.
  auto ch = [](double v) {
    v = std::clamp(v, 0.0, 1.0);
    return static_cast<std::uint32_t>(std::lround(v * 255));
  };
  return 0xFF000000u | (ch(c.red) << 16) | (ch(c.green) << 8) | ch(c.blue);
}

// Needs sigma above 0, since it divides by its square. The table reaches three sigmas each way, so
// sigma 5 gives half = 15 and 31 weights. Dividing by the sum makes them add up to 1, which keeps
// flat areas at their brightness.
std::vector<float> kernel(double sigma) {
  int half = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> k(static_cast<size_t>(2 * half + 1));
  double sum = 0;
  for (int i = -half; i <= half; ++i) {
    double v = std::exp(-(i * i) / (2 * sigma * sigma));
    k[static_cast<size_t>(i + half)] = static_cast<float>(v);
    sum += v;
  }
  for (auto& v : k) v = static_cast<float>(v / sum);
  return k;
}

}  // namespace

Picture imageWithColor(Color color, double scale) {
  // A scale of 2 gives 2 x 2 pixels; a scale that rounds to 0 still gives one pixel.
  int n = std::max(1, static_cast<int>(std::lround(scale)));
  std::optional<Picture> p = Picture::make(n, n, argbOf(color));
  return p ? *p : Picture();
}

Picture bluredImage(const Picture& input, double radius) {
  if (input.empty()) return Picture();
  const int w = input.width(), h = input.height();
  std::optional<Picture> out = Picture::make(w, h, 0);
  if (!out) return Picture();
  // Written as a negation so that NaN also lands here, together with zero and negative radii, and
  // never reaches kernel().
  if (!(radius > 0)) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) out->setPixel(x, y, input.pixel(x, y));
    return *out;
  }
  const std::vector<float> k = kernel(radius);
  const int half = static_cast<int>(k.size() / 2);
  // Four float planes (premultiplied), blurred across, then down.
  std::vector<float> a(static_cast<size_t>(w) * h * 4), b(a.size());
  // Cairo must finish pending drawing before its pixel memory is read directly.
  cairo_surface_flush(input.surface());
  const unsigned char* inData = cairo_image_surface_get_data(input.surface());
  const int inStride = cairo_image_surface_get_stride(input.surface());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t p = reinterpret_cast<const std::uint32_t*>(inData + static_cast<size_t>(y) * inStride)[x];
      float* d = &a[(static_cast<size_t>(y) * w + x) * 4];
      d[0] = static_cast<float>((p >> 24) & 255);
      d[1] = static_cast<float>((p >> 16) & 255);
      d[2] = static_cast<float>((p >> 8) & 255);
      d[3] = static_cast<float>(p & 255);
    }
  // Two passes cost 31 + 31 samples per pixel at radius 5, where a square kernel would cost 961.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (int i = -half; i <= half; ++i) {
        // Samples beyond the edge repeat the border pixel, so the weights still add up to 1 there.
        int sx = std::clamp(x + i, 0, w - 1);
        const float* s = &a[(static_cast<size_t>(y) * w + sx) * 4];
        float kv = k[static_cast<size_t>(i + half)];
        for (int c = 0; c < 4; ++c) acc[c] += s[c] * kv;
      }
      std::copy(acc, acc + 4, &b[(static_cast<size_t>(y) * w + x) * 4]);
    }
  cairo_surface_flush(out->surface());
  unsigned char* outData = cairo_image_surface_get_data(out->surface());
  const int outStride = cairo_image_surface_get_stride(out->surface());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (int i = -half; i <= half; ++i) {
        int sy = std::clamp(y + i, 0, h - 1);
        const float* s = &b[(static_cast<size_t>(sy) * w + x) * 4];
        float kv = k[static_cast<size_t>(i + half)];
        for (int c = 0; c < 4; ++c) acc[c] += s[c] * kv;
      }
      auto q = [](float v) { return static_cast<std::uint32_t>(std::clamp(std::lround(v), 0l, 255l)); };
      std::uint32_t alpha = q(acc[0]);
      auto capped = [alpha, &q](float v) { return std::min(q(v), alpha); };  // stays premultiplied
      reinterpret_cast<std::uint32_t*>(outData + static_cast<size_t>(y) * outStride)[x] =
          (alpha << 24) | (capped(acc[1]) << 16) | (capped(acc[2]) << 8) | capped(acc[3]);
    }
  // Tells Cairo that the pixels were changed without its drawing calls.
  cairo_surface_mark_dirty(out->surface());
  return *out;
}

void bluerdImageWithCompletion(const Picture& picture, std::function<void(Picture)> completion) {
  // The captured Picture shares ownership of its surface, so the pixels outlive the caller's own
  // copy.
  DispatchQueue::global().async([picture, completion = std::move(completion)] {
    Picture blurred = bluredImage(picture);
    MainLoop::main().post([blurred, completion] {
      if (completion) completion(blurred);
    });
  });
}

}  // namespace plat
