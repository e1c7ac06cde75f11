// Picture conversion, rotation and resampling of the media util module.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "coresdk/libmediautil/MediaUtil.h"

namespace {

std::vector<uint8_t> Picture(uint32_t format, int w, int h) {
  std::vector<uint8_t> p(static_cast<size_t>(DOMU_GetPictureSize(format, w, h)));
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
  return p;
}

void Convert(benchmark::State& state, uint32_t from, uint32_t to, int dw, int dh) {
  const int w = 640, h = 480;
  const auto src = Picture(from, w, h);
  std::vector<uint8_t> dst(static_cast<size_t>(DOMU_GetPictureSize(to, dw, dh)));
  for (auto _ : state) {
    uint32_t size = static_cast<uint32_t>(dst.size());
    benchmark::DoNotOptimize(DOMU_ConvertPicture(w, h, from, src.data(), dw, dh, to, dst.data(), &size));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NV12ToI420(benchmark::State& s) { Convert(s, MEDIA_PIXFMT_NV12, MEDIA_PIXFMT_YUV420, 640, 480); }
void BM_I420ToRGB24(benchmark::State& s) { Convert(s, MEDIA_PIXFMT_YUV420, MEDIA_PIXFMT_RGB24, 640, 480); }
void BM_I420ToYUY2(benchmark::State& s) { Convert(s, MEDIA_PIXFMT_YUV420, MEDIA_PIXFMT_YUY2, 640, 480); }
void BM_I420Scale(benchmark::State& s) { Convert(s, MEDIA_PIXFMT_YUV420, MEDIA_PIXFMT_YUV420, 320, 240); }

void BM_Rotate(benchmark::State& state) {
  const auto src = Picture(MEDIA_PIXFMT_YUV420, 640, 480);
  std::vector<uint8_t> dst(src.size());
  const auto flags = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(DOMU_RotatePicture(640, 480, src.data(), dst.data(), flags));
}

void BM_Resample(benchmark::State& state) {
  const int32_t id = DOMU_CreateAudioResample(1, 2, 16000, 44100, 16, 16);
  std::vector<int16_t> in(882 * 2);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(8000 * std::sin(i * 0.07));
  std::vector<uint8_t> out(8192);
  for (auto _ : state) {
    benchmark::DoNotOptimize(DOMU_AudioResample(id, out.data(), static_cast<uint32_t>(out.size()),
                                                reinterpret_cast<const uint8_t*>(in.data()),
                                                static_cast<uint32_t>(in.size() * 2)));
  }
  state.SetItemsProcessed(state.iterations());
  DOMU_DestroyAudioResample(id);
}

}  // namespace

BENCHMARK(BM_NV12ToI420);
BENCHMARK(BM_I420ToRGB24);
BENCHMARK(BM_I420ToYUY2);
BENCHMARK(BM_I420Scale);
BENCHMARK(BM_Rotate)->Arg(0x4)->Arg(0x8)->Arg(0x2)->Arg(0x4 | 0x2);
BENCHMARK(BM_Resample);
