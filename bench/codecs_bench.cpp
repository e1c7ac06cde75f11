// Encoding through the media util module's codec plug-ins, one frame per
// iteration: H.264 and VP8 at 640 x 480, and the audio codecs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "coresdk/libmediautil/MediaUtil.h"

namespace {

std::vector<uint8_t> Picture(int w, int h, int t) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(128 + 60 * std::sin((x + 3 * t) / 23.0));
    }
  }
  for (size_t i = static_cast<size_t>(w) * h; i < p.size(); ++i) p[i] = static_cast<uint8_t>(128 + (i % 17));
  return p;
}

void VideoEncode(benchmark::State& state, uint32_t codec, uint32_t preset) {
  av_log_set_level(AV_LOG_ERROR);
  DOMU_Init(0);
  const int w = 640, h = 480;
  const int32_t enc = DOMU_VideoEncoderOpen(codec, 15, w, h, MEDIA_PIXFMT_YUV420, 500000, 3, preset, 30);
  std::vector<std::vector<uint8_t>> pictures;
  for (int t = 0; t < 8; ++t) pictures.push_back(Picture(w, h, t));
  std::vector<uint8_t> out(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    auto& pic = pictures[i++ % pictures.size()];
    DOMU_FRAME_RECORD in{pic.data(), static_cast<uint32_t>(pic.size()), 0};
    DOMU_FRAME_RECORD packet{out.data(), static_cast<uint32_t>(out.size()), 0};
    benchmark::DoNotOptimize(DOMU_VideoEncode(enc, &in, &packet, 0));
  }
  state.SetItemsProcessed(state.iterations());
  DOMU_VideoEncoderClose(enc);
  DOMU_Release();
}

void BM_H264Ultrafast(benchmark::State& s) { VideoEncode(s, MEDIA_CODEC_H264, 1); }
void BM_H264Veryfast(benchmark::State& s) { VideoEncode(s, MEDIA_CODEC_H264, 3); }
void BM_VP8(benchmark::State& s) { VideoEncode(s, MEDIA_CODEC_VP8, 0); }

// One second of a 1 kHz tone per iteration.
void AudioEncode(benchmark::State& state, uint32_t codec, uint32_t channels, uint32_t rate, uint32_t bitrate) {
  av_log_set_level(AV_LOG_ERROR);
  DOMU_Init(0);
  const int32_t enc = DOMU_AudioEncoderOpen(codec, channels, rate, 16, bitrate);
  std::vector<int16_t> pcm(static_cast<size_t>(rate) * channels);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * double(i / channels) / rate));
  }
  std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(4096));
  const size_t chunk = rate / 50 * channels * 2;
  for (auto _ : state) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    for (size_t at = 0; at + chunk <= pcm.size() * 2; at += chunk) {
      DOMU_PCM_RECORD in{const_cast<uint8_t*>(bytes + at), static_cast<uint32_t>(chunk)};
      DOMU_FRAME_RECORD outs[8];
      for (int k = 0; k < 8; ++k) outs[k] = DOMU_FRAME_RECORD{buffers[k].data(), 4096, 0};
      uint32_t count = 8;
      benchmark::DoNotOptimize(DOMU_AudioEncode(enc, &in, outs, &count));
    }
  }
  state.SetItemsProcessed(state.iterations());
  DOMU_AudioEncoderClose(enc);
  DOMU_Release();
}

void BM_AacStereo(benchmark::State& s) { AudioEncode(s, MEDIA_CODEC_AAC, 2, 44100, 64000); }
void BM_LowDelay48kStereo(benchmark::State& s) { AudioEncode(s, MEDIA_CODEC_CELT, 2, 48000, 64000); }
void BM_LowDelay44kResampled(benchmark::State& s) { AudioEncode(s, MEDIA_CODEC_CELT, 1, 44100, 48000); }
void BM_AmrWb(benchmark::State& s) { AudioEncode(s, MEDIA_CODEC_AMRWB, 1, 16000, 23850); }
void BM_G729(benchmark::State& s) { AudioEncode(s, MEDIA_CODEC_G729, 1, 8000, 8000); }

}  // namespace

BENCHMARK(BM_H264Ultrafast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H264Veryfast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VP8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AacStereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowDelay48kStereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowDelay44kResampled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrWb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G729)->Unit(benchmark::kMillisecond);
