// Picture conversion, rotation and resampling of the media util module, each
// beside the library it calls doing the same job alone (libyuv, a scaler made
// once and reused, swresample). Every iteration runs both once, in turns;
// the counters give the mean time of each and "ratio" = module / library.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include "coresdk/libmediautil/FFmpegCodecMap.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/media/PictureUtils.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Textured picture content (every byte differs from its neighbours).
Bytes Picture(uint32_t format, int w, int h) {
  // The size comes from the module's own DOMU_GetPictureSize, so the buffer matches the layout the
  // conversion calls expect.
  Bytes p(static_cast<size_t>(DOMU_GetPictureSize(format, w, h)));
  // i * 31 alone repeats every 256 bytes, and a 1280-byte row is 5 * 256, so all rows would be
  // equal. The i >> 9 term shifts the pattern by one every 512 bytes: byte 0 is 7, while byte 512
  // is 8.
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 31 + 7 + (i >> 9));
  return p;
}

// Runs the module's call and the baseline once each per iteration, the order
// alternating, and reports both mean times and their ratio.
template <class Module, class Baseline>
void Compare(benchmark::State& state, Module&& module, Baseline&& baseline) {
  using Clock = std::chrono::steady_clock;
  // Both totals are kept by hand because the benchmark library's own time per iteration covers the
  // two calls together. Only the counters set at the end separate them.
  Clock::duration spentModule{};
  Clock::duration spentBaseline{};
  // Flipped after every iteration, so that neither side always runs on the caches the other has
  // just filled or emptied.
  bool moduleFirst = true;
  for (auto _ : state) {
    bool ok = true;
    if (moduleFirst) {
      const auto t0 = Clock::now();
      // The &= does not short-circuit: the second call runs even when the first has failed, and
      // the failure is checked once, after both are timed.
      ok &= module();
      const auto t1 = Clock::now();
      ok &= baseline();
      spentModule += t1 - t0;
      // t1 closes the first interval and opens the second, so three clock reads time two calls.
      spentBaseline += Clock::now() - t1;
    } else {
      const auto t0 = Clock::now();
      ok &= baseline();
      const auto t1 = Clock::now();
      ok &= module();
      spentBaseline += t1 - t0;
      spentModule += Clock::now() - t1;
    }
    moduleFirst = !moduleFirst;
    if (!ok) {
      // SkipWithError does not leave a range-based state loop by itself, hence the return. The
      // counters stay unset, but control goes back to the caller normally, so its cleanup after
      // Compare still runs.
      state.SkipWithError("a call failed");
      return;
    }
  }
  // Each iteration runs each side exactly once, so one count serves as divisor for both means.
  const double n = static_cast<double>(state.iterations());
  const double module_us = std::chrono::duration<double, std::micro>(spentModule).count() / n;
  const double baseline_us = std::chrono::duration<double, std::micro>(spentBaseline).count() / n;
  state.counters["module_us"] = module_us;
  state.counters["baseline_us"] = baseline_us;
  // Above 1 the module is slower than the library: 150 us against 100 us gives 1.5, an overhead of
  // half the library's time.
  state.counters["ratio"] = module_us / baseline_us;
}

// Planes of a tightly packed picture.
struct Planes {
  // Entries the format does not use stay null and zero.
  uint8_t* data[4] = {};
  int lines[4] = {};
  Planes(uint32_t format, uint8_t* p, int w, int h) {
    // The last argument is an alignment of 1, meaning rows without padding, as in the buffers
    // Picture makes. The call only computes pointers into p and copies nothing, so p's buffer must
    // outlive this object.
    av_image_fill_arrays(data, lines, p, toAVPixelFormat(format), w, h, 1);
  }
};

// Pointers and strides of a packed I420 buffer, which it does not own. For 640x480, U starts at
// byte 307200, V at 384000, and the data ends at 460800, with strides 640 and 320. The
// quarter-size and half-width sums are exact only for even dimensions, which all callers here use.
struct I420View {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int sy;
  int suv;
  // Members are initialised in the order they are declared, and v is computed from u, so u must
  // stay declared before v.
  I420View(uint8_t* p, int w, int h)
      : y(p), u(p + static_cast<size_t>(w) * h), v(u + static_cast<size_t>(w) * h / 4), sy(w), suv(w / 2) {}
};

// Adapts the module's call to the bool that Compare expects; any result other than 1 counts as a
// failure. dst must already have the size of the target picture.
bool ModuleConvert(int sw, int sh, uint32_t from, const Bytes& src, int dw, int dh, uint32_t to, Bytes& dst) {
  // Passed by pointer below, so it is set afresh from dst for each call instead of being carried
  // over from the last one.
  uint32_t size = static_cast<uint32_t>(dst.size());
  return DOMU_ConvertPicture(sw, sh, from, src.data(), dw, dh, to, dst.data(), &size) == 1;
}

// I420 scaling against libyuv's I420Scale alone.
void BM_ScaleI420(benchmark::State& state) {
  const int sw = static_cast<int>(state.range(0)), sh = static_cast<int>(state.range(1));
  const int dw = static_cast<int>(state.range(2)), dh = static_cast<int>(state.range(3));
  Bytes src = Picture(MEDIA_PIXFMT_YUV420, sw, sh);
  Bytes dst(static_cast<size_t>(DOMU_GetPictureSize(MEDIA_PIXFMT_YUV420, dw, dh)));
  // The library writes to a buffer of its own with the same size, so both sides do equal work
  // without sharing output memory.
  Bytes ref(dst.size());
  const I420View s(src.data(), sw, sh);
  const I420View d(ref.data(), dw, dh);
  Compare(
      state, [&] { return ModuleConvert(sw, sh, MEDIA_PIXFMT_YUV420, src, dw, dh, MEDIA_PIXFMT_YUV420, dst); },
      [&] {
        return libyuv::I420Scale(s.y, s.sy, s.u, s.suv, s.v, s.suv, sw, sh, d.y, d.sy, d.u, d.suv, d.v, d.suv, dw, dh,
                                 libyuv::kFilterBilinear) == 0;
      });
}

// NV12 scaled into I420 against libyuv's NV12Scale and a chroma split alone.
void BM_ScaleNV12ToI420(benchmark::State& state) {
  const int sw = 1280, sh = 720, dw = 640, dh = 360;
  Bytes src = Picture(MEDIA_PIXFMT_NV12, sw, sh);
  Bytes dst(static_cast<size_t>(DOMU_GetPictureSize(MEDIA_PIXFMT_YUV420, dw, dh)));
  Bytes ref(dst.size());
  // The scaled chroma while still interleaved: 180 rows of 640 bytes, 115200 in all. It is
  // allocated here so that the baseline's time holds no allocation.
  Bytes uv(static_cast<size_t>(dw) * dh / 2);
  const I420View d(ref.data(), dw, dh);
  Compare(
      state, [&] { return ModuleConvert(sw, sh, MEDIA_PIXFMT_NV12, src, dw, dh, MEDIA_PIXFMT_YUV420, dst); },
      [&] {
        // NV12Scale keeps the chroma interleaved, so luma goes straight to its final place and
        // chroma to uv. The source chroma starts right after the luma, at 1280 * 720 = 921600.
        if (libyuv::NV12Scale(src.data(), sw, src.data() + sw * sh, sw, sw, sh, d.y, d.sy, uv.data(), dw, dw, dh,
                              libyuv::kFilterBilinear) != 0) {
          return false;
        }
        // The width is counted in UV pairs, not bytes: 320 pairs fill a 640-byte row. The function
        // returns nothing, so the lambda reports success itself.
        libyuv::SplitUVPlane(uv.data(), dw, d.u, d.suv, d.v, d.suv, dw / 2, dh / 2);
        return true;
      });
}

// A pair that stays on swscale, against sws_scale alone with a scaler made
// once, on the same tightly packed pictures.
void SwscalePair(benchmark::State& state, uint32_t from, int sw, int sh, uint32_t to, int dw, int dh) {
  Bytes src = Picture(from, sw, sh);
  Bytes dst(static_cast<size_t>(DOMU_GetPictureSize(to, dw, dh)));
  Bytes ref(dst.size());
  // Made once, outside the timed calls, so the baseline pays only for the conversion. Any set-up
  // the module does within its call therefore shows in the ratio.
  SwsContext* sws = sws_getContext(sw, sh, toAVPixelFormat(from), dw, dh, toAVPixelFormat(to), SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  if (!sws) {
    state.SkipWithError("no scaler");
    return;
  }
  // Both views point into src and ref, which must not be resized while Compare runs.
  const Planes in(from, src.data(), sw, sh);
  const Planes out(to, ref.data(), dw, dh);
  Compare(
      state, [&] { return ModuleConvert(sw, sh, from, src, dw, dh, to, dst); },
      [&] { return sws_scale(sws, in.data, in.lines, 0, sh, out.data, out.lines) > 0; });
  // Reached after a failed call too, since Compare returns normally in that case.
  sws_freeContext(sws);
}

void BM_SwscaleI420ToYUY2(benchmark::State& s) {
  SwscalePair(s, MEDIA_PIXFMT_YUV420, 1280, 720, MEDIA_PIXFMT_YUY2, 640, 360);
}
void BM_SwscaleRGB32ToI420(benchmark::State& s) {
  SwscalePair(s, MEDIA_PIXFMT_RGB32, 1280, 720, MEDIA_PIXFMT_YUV420, 640, 360);
}
void BM_SwscaleSameSizeI420ToYUY2(benchmark::State& s) {
  // Equal sizes on both sides leave only the change of pixel format, without scaling.
  SwscalePair(s, MEDIA_PIXFMT_YUV420, 640, 480, MEDIA_PIXFMT_YUY2, 640, 480);
}
// Rows that do not fit swscale's vector code: the module copies through
// padded pictures (24-bit sources always).
void BM_SwscaleRGB24ToI420Copied(benchmark::State& s) {
  // The baseline still gives swscale the packed rows of 1280 * 3 = 3840 bytes directly, so the
  // cost of the module's copies appears in the ratio.
  SwscalePair(s, MEDIA_PIXFMT_RGB24, 1280, 720, MEDIA_PIXFMT_YUV420, 640, 360);
}

// Same-size conversions against libyuv's row functions alone.
void BM_NV12ToI420(benchmark::State& state) {
  const int w = 640, h = 480;
  Bytes src = Picture(MEDIA_PIXFMT_NV12, w, h);
  Bytes dst(static_cast<size_t>(DOMU_GetPictureSize(MEDIA_PIXFMT_YUV420, w, h)));
  Bytes ref(dst.size());
  const I420View d(ref.data(), w, h);
  Compare(
      state, [&] { return ModuleConvert(w, h, MEDIA_PIXFMT_NV12, src, w, h, MEDIA_PIXFMT_YUV420, dst); },
      [&] {
        return libyuv::NV12ToI420(src.data(), w, src.data() + w * h, w, d.y, d.sy, d.u, d.suv, d.v, d.suv, w, h) == 0;
      });
}

void BM_I420ToRGB24(benchmark::State& state) {
  const int w = 640, h = 480;
  Bytes src = Picture(MEDIA_PIXFMT_YUV420, w, h);
  Bytes dst(static_cast<size_t>(DOMU_GetPictureSize(MEDIA_PIXFMT_RGB24, w, h)));
  Bytes ref(dst.size());
  const I420View s(src.data(), w, h);
  Compare(
      state, [&] { return ModuleConvert(w, h, MEDIA_PIXFMT_YUV420, src, w, h, MEDIA_PIXFMT_RGB24, dst); },
      [&] { return libyuv::I420ToRGB24(s.y, s.sy, s.u, s.suv, s.v, s.suv, ref.data(), w * 3, w, h) == 0; });
}

// The core routine's quarter turns (used when libyuv's rotation fails)
// against libyuv's I420Rotate.
void BM_CoreTurn(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const bool clockwise = state.range(2) != 0;
  Bytes src = Picture(MEDIA_PIXFMT_YUV420, w, h);
  Bytes dst(src.size());
  Bytes ref(src.size());
  const I420View s(src.data(), w, h);
  // A quarter turn swaps the sides, so the target view takes h as its width: 640x480 becomes
  // 480x640 with a luma stride of 480. The byte count is unchanged, which is why src.size() fits
  // the outputs.
  const I420View d(ref.data(), h, w);
  const uint32_t flags = clockwise ? I420_TRANSFORM_ROTATE90 : I420_TRANSFORM_ROTATE270;
  const libyuv::RotationMode mode = clockwise ? libyuv::kRotate90 : libyuv::kRotate270;
  Compare(
      state, [&] { return TransformI420(w, h, src.data(), dst.data(), flags) == 1; },
      [&] {
        return libyuv::I420Rotate(s.y, s.sy, s.u, s.suv, s.v, s.suv, d.y, d.sy, d.u, d.suv, d.v, d.suv, w, h, mode) ==
               0;
      });
}

// The rotation entry against the libyuv calls it makes, done directly.
void BM_Rotate(benchmark::State& state) {
  const int w = 640, h = 480;
  const auto flags = static_cast<uint32_t>(state.range(0));
  Bytes src = Picture(MEDIA_PIXFMT_YUV420, w, h);
  Bytes dst(src.size());
  Bytes ref(src.size());
  // Holds the turned picture between the two steps of the combined case; the other cases leave it
  // untouched.
  Bytes tmp(src.size());
  // Only the flag values with bit 0x4 swap width and height; 0x8 and 0x2 keep 640x480.
  const bool quarter = flags & 0x4;
  const int rw = quarter ? h : w, rh = quarter ? w : h;
  const I420View s(src.data(), w, h);
  const I420View t(tmp.data(), rw, rh);
  const I420View d(ref.data(), rw, rh);
  auto rotate = [&](const I420View& to, libyuv::RotationMode mode) {
    return libyuv::I420Rotate(s.y, s.sy, s.u, s.suv, s.v, s.suv, to.y, to.sy, to.u, to.suv, to.v, to.suv, w, h,
                              mode) == 0;
  };
  // Works on the output dimensions rw x rh. That suits t, which is already turned, and also s,
  // because the mirror-only case does not swap the sides.
  auto mirror = [&](const I420View& from) {
    return libyuv::I420Mirror(from.y, from.sy, from.u, from.suv, from.v, from.suv, d.y, d.sy, d.u, d.suv, d.v, d.suv,
                              rw, rh) == 0;
  };
  Compare(
      state, [&] { return DOMU_RotatePicture(w, h, src.data(), dst.data(), flags) == 1; },
      [&] {
        switch (flags) {
          case 0x4: return rotate(d, libyuv::kRotate90);
          case 0x8: return rotate(d, libyuv::kRotate180);
          case 0x2: return mirror(s);
          // Of the registered flags only 0x4 | 0x2 gets here: a turn into tmp, then a mirror of
          // tmp into ref. The order matters, as mirroring before the turn would give a different
          // picture.
          default: return rotate(t, libyuv::kRotate90) && mirror(t);
        }
      });
}

// 44.1 kHz stereo to 16 kHz mono, one 20 ms chunk per call, against
// swr_convert alone on the same chunks.
void BM_Resample(benchmark::State& state) {
  // Created once for the whole run, like swr below, so both sides are timed on conversion alone.
  const int32_t id = DOMU_CreateAudioResample(1, 2, 16000, 44100, 16, 16);
  // 20 ms at 44100 Hz is 882 samples per channel, times 2 for interleaved stereo: 1764 values, or
  // 3528 bytes.
  std::vector<int16_t> in(882 * 2);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) * 0.07));
  Bytes out(8192);
  Bytes ref(8192);
  SwrContext* swr = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  // If id is negative the later calls are skipped and swr stays null, which swr_free accepts.
  if (id < 0 || swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, 16000, &stereo, AV_SAMPLE_FMT_S16, 44100, 0,
                                    nullptr) < 0 ||
      swr_init(swr) < 0) {
    state.SkipWithError("no resampler");
    swr_free(&swr);
    DOMU_DestroyAudioResample(id);
    return;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
  Compare(
      state,
      [&] {
        return DOMU_AudioResample(id, out.data(), static_cast<uint32_t>(out.size()), bytes,
                                  static_cast<uint32_t>(in.size() * 2)) > 0;
      },
      [&] {
        uint8_t* o = ref.data();
        const uint8_t* i = bytes;
        // swr_convert counts samples per channel, not bytes: the 8192-byte mono output holds 4096
        // samples, well above the roughly 320 that one chunk yields. Interleaved audio uses one
        // plane, so the address of a single pointer serves as the plane array.
        return swr_convert(swr, &o, static_cast<int>(ref.size() / 2), &i, 882) > 0;
      });
  swr_free(&swr);
  DOMU_DestroyAudioResample(id);
}

}  // namespace

BENCHMARK(BM_ScaleI420)->Args({1280, 720, 640, 360})->Args({640, 480, 320, 240})->Args({640, 480, 1280, 720});
BENCHMARK(BM_ScaleNV12ToI420);
BENCHMARK(BM_SwscaleI420ToYUY2);
BENCHMARK(BM_SwscaleRGB32ToI420);
BENCHMARK(BM_SwscaleSameSizeI420ToYUY2);
BENCHMARK(BM_SwscaleRGB24ToI420Copied);
BENCHMARK(BM_NV12ToI420);
BENCHMARK(BM_I420ToRGB24);
BENCHMARK(BM_CoreTurn)->Args({640, 480, 1})->Args({640, 480, 0})->Args({1280, 720, 1})->Args({1280, 720, 0});
// These four values match the cases of the baseline's switch; another value would fall into its
// default branch and be compared with the wrong work.
BENCHMARK(BM_Rotate)->Arg(0x4)->Arg(0x8)->Arg(0x2)->Arg(0x4 | 0x2);
BENCHMARK(BM_Resample);
