/*
 * Tests the resampler through its DOMU_ calls, by id. Generated sines are fed in pieces, and the
 * output is measured by its zero crossings and RMS level, since filter delay rules out comparing
 * samples. Further tests cover the 20 ms chunking, the output limit, sample formats, refused
 * settings and destruction during use. Lengths passed to the calls are bytes, while the helpers
 * return 16-bit samples.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "coresdk/libmediautil/MediaUtil.h"

namespace {

// Interleaved 16-bit sine of the given frequency and amplitude.
std::vector<int16_t> Sine(int rate, int channels, double freq, double seconds, double amplitude) {
  const int frames = static_cast<int>(rate * seconds);
  std::vector<int16_t> out(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * freq * i / rate));
    // The same value goes to each channel, so mixing down to mono should leave the level
    // unchanged.
    for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] = v;
  }
  return out;
}

// Feeds PCM in pieces of the given size; returns everything produced.
std::vector<int16_t> Feed(int32_t id, const std::vector<int16_t>& in, size_t piece) {
  std::vector<int16_t> out;
  // 64 KiB is ample for what one piece produces in these tests, so output room does not hold
  // chunks back.
  std::vector<uint8_t> buf(1 << 16);
  const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
  const size_t total = in.size() * 2;
  for (size_t off = 0; off < total; off += piece) {
    const size_t n = std::min(piece, total - off);
    const int32_t got = DOMU_AudioResample(id, buf.data(), static_cast<uint32_t>(buf.size()), bytes + off,
                                           static_cast<uint32_t>(n));
    EXPECT_GE(got, 0);
    // Output must end on a whole 16-bit sample, or the cast below would lose a byte.
    EXPECT_EQ(got % 2, 0);
    const auto* s = reinterpret_cast<const int16_t*>(buf.data());
    out.insert(out.end(), s, s + got / 2);
  }
  return out;
}

// Frequency from zero crossings of a mono signal, skipping the filter's start.
double Frequency(const std::vector<int16_t>& s, int rate, size_t skip) {
  int crossings = 0;
  size_t first = 0, last = 0;
  for (size_t i = skip + 1; i < s.size(); ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) {
      if (!crossings) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  // Neighbouring crossings are half a period apart. At 16000 Hz, three crossings spanning 16
  // samples are one period in 1 ms, so 1000 Hz. Measuring from the first to the last crossing
  // leaves out partial periods at the ends.
  return (crossings - 1) / 2.0 / (static_cast<double>(last - first) / rate);
}

// The signal must be longer than skip, as the mean is taken over the samples after it.
double Rms(const std::vector<int16_t>& s, size_t skip) {
  double sum = 0;
  for (size_t i = skip; i < s.size(); ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(s.size() - skip));
}

}  // namespace

TEST(AudioResample, StereoCdRateToWidebandMonoKeepsToneAndLevel) {
  const int32_t id = DOMU_CreateAudioResample(1, 2, 16000, 44100, 16, 16);
  ASSERT_GE(id, 0);
  const auto in = Sine(44100, 2, 1000, 1.0, 10000);
  // Pieces of 3000 bytes do not divide into chunks of 3528, so the FIFO has to join data across
  // calls.
  const auto out = Feed(id, in, 3000);
  // One second in: about 16000 samples out, less what is still in the FIFO.
  EXPECT_NEAR(static_cast<double>(out.size()), 16000, 400);
  // Skipping 400 samples leaves out the first 25 ms.
  EXPECT_NEAR(Frequency(out, 16000, 400), 1000, 5);
  // A sine's RMS is its amplitude divided by the square root of 2, here about 7071.
  EXPECT_NEAR(Rms(out, 400), 10000 / std::sqrt(2.0), 500);
  DOMU_DestroyAudioResample(id);
}

TEST(AudioResample, FullbandToWidebandKeepsFrequency) {
  const int32_t id = DOMU_CreateAudioResample(1, 1, 16000, 48000, 16, 16);
  ASSERT_GE(id, 0);
  // 1920 bytes are 960 mono samples, exactly one chunk at 48 kHz.
  const auto out = Feed(id, Sine(48000, 1, 440, 1.0, 8000), 1920);
  EXPECT_NEAR(Frequency(out, 16000, 400), 440, 3);
  DOMU_DestroyAudioResample(id);
}

TEST(AudioResample, WorksInWholeChunksOnly) {
  const int32_t id = DOMU_CreateAudioResample(1, 2, 16000, 44100, 16, 16);
  ASSERT_GE(id, 0);
  std::vector<uint8_t> in(3000, 0), out(4096);
  // A chunk is 882 samples x 2 channels x 2 bytes = 3528 bytes.
  EXPECT_EQ(DOMU_AudioResample(id, out.data(), static_cast<uint32_t>(out.size()), in.data(), 3000), 0);
  const int32_t second = DOMU_AudioResample(id, out.data(), static_cast<uint32_t>(out.size()), in.data(), 3000);
  // Now 6000 bytes are buffered, enough for one chunk: 882 x 16000 / 44100 = 320 samples, or 640
  // bytes, give or take the filter's start. The other 2472 bytes wait.
  EXPECT_NEAR(second, 640, 40);
  DOMU_DestroyAudioResample(id);
}

TEST(AudioResample, NeverWritesPastTheOutputCapacity) {
  const int32_t id = DOMU_CreateAudioResample(2, 1, 48000, 8000, 16, 16);  // 160 samples -> 960 stereo samples
  ASSERT_GE(id, 0);
  const auto in = Sine(8000, 1, 300, 0.2, 5000);  // 10 chunks
  std::vector<uint8_t> out(5000, 0xEE);
  // Converted chunks are about 960 x 2 channels x 2 bytes, so a second one would need some 7680
  // bytes.
  const uint32_t capacity = 4000;  // room for one converted chunk (about 3840 bytes)
  const int32_t first = DOMU_AudioResample(id, out.data(), capacity, reinterpret_cast<const uint8_t*>(in.data()),
                                           static_cast<uint32_t>(in.size() * 2));
  EXPECT_GT(first, 0);
  EXPECT_LE(first, static_cast<int32_t>(capacity));
  for (size_t i = capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
  // The rest was kept and comes out with a larger buffer.
  std::vector<uint8_t> big(1 << 16);
  // Null input of length 0 is allowed and converts what is still buffered.
  const int32_t rest = DOMU_AudioResample(id, big.data(), static_cast<uint32_t>(big.size()), nullptr, 0);
  // The sum of both calls shows that nothing was lost: 0.2 s x 48000 x 4 bytes = 38400.
  EXPECT_NEAR(first + rest, 0.2 * 48000 * 2 * 2, 600);  // less the filter delay
  DOMU_DestroyAudioResample(id);
}

TEST(AudioResample, SampleFormats) {
  // 8-bit unsigned in, float out.
  const int32_t id = DOMU_CreateAudioResample(1, 1, 8000, 8000, 32, 8);
  ASSERT_GE(id, 0);
  // 160 samples are one chunk at 8000 Hz.
  std::vector<uint8_t> in(160, 192), out(4096);
  const int32_t got = DOMU_AudioResample(id, out.data(), static_cast<uint32_t>(out.size()), in.data(), 160);
  ASSERT_GT(got, 0);
  EXPECT_EQ(got % 4, 0);
  const auto* f = reinterpret_cast<const float*>(out.data());
  // Unsigned 8-bit silence is 128, so 192 becomes (192 - 128) / 128 = 0.5. The last sample is
  // read, where the signal has settled.
  EXPECT_NEAR(f[got / 4 - 1], 0.5f, 0.02f);
  DOMU_DestroyAudioResample(id);
}

TEST(AudioResample, IdsAndRefusals) {
  // One bad value per call: 24-bit input, 24-bit output, no output channel, and an input rate
  // below the minimum.
  EXPECT_EQ(DOMU_CreateAudioResample(1, 1, 16000, 44100, 16, 24), -1);
  EXPECT_EQ(DOMU_CreateAudioResample(1, 1, 16000, 44100, 24, 16), -1);
  EXPECT_EQ(DOMU_CreateAudioResample(0, 1, 16000, 44100, 16, 16), -1);
  EXPECT_EQ(DOMU_CreateAudioResample(1, 1, 16000, 10, 16, 16), -1);
  const int32_t a = DOMU_CreateAudioResample(1, 1, 16000, 48000, 16, 16);
  const int32_t b = DOMU_CreateAudioResample(1, 1, 16000, 48000, 16, 16);
  EXPECT_EQ(a, 0);  // the shared counter starts at 0; refusals take no id
  EXPECT_EQ(b, 1);
  // 3840 bytes are two chunks at 48 kHz, so a live resampler has something to return and 0 means
  // the id was not found.
  std::vector<uint8_t> in(1920 * 2), out(4096);
  EXPECT_EQ(DOMU_AudioResample(7, out.data(), 4096, in.data(), static_cast<uint32_t>(in.size())), 0);
  DOMU_DestroyAudioResample(a);
  EXPECT_EQ(DOMU_AudioResample(a, out.data(), 4096, in.data(), static_cast<uint32_t>(in.size())), 0);
  EXPECT_GT(DOMU_AudioResample(b, out.data(), 4096, in.data(), static_cast<uint32_t>(in.size())), 0);
  DOMU_DestroyAudioResample(a);  // twice: nothing happens
  // The module's release closes every resampler.
  DOMU_Init(0);
  // The resampler b is deliberately left open until here, so the release has something to close.
  DOMU_Release();
  EXPECT_EQ(DOMU_AudioResample(b, out.data(), 4096, in.data(), static_cast<uint32_t>(in.size())), 0);
}

// Destroying a resampler in use must end the other thread's calls with 0 rather than leave it on a
// freed context.
TEST(AudioResample, DestroyWhileAnotherThreadResamples) {
  const int32_t id = DOMU_CreateAudioResample(1, 2, 16000, 44100, 16, 16);
  ASSERT_GE(id, 0);
  std::atomic<bool> started{false};
  std::thread worker([&] {
    // Each call brings exactly one chunk, so a live resampler produces output and 0 tells the
    // worker that the id is gone.
    std::vector<uint8_t> in(3528, 1), out(4096);
    for (int i = 0; i < 100000; ++i) {
      const int32_t r = DOMU_AudioResample(id, out.data(), 4096, in.data(), static_cast<uint32_t>(in.size()));
      started = true;
      // Ends the loop once the resampler is destroyed; the count of 100000 bounds it otherwise.
      if (r == 0) break;
    }
  });
  while (!started) std::this_thread::yield();
  DOMU_DestroyAudioResample(id);
  // The worker uses locals of this test by reference, so it must end before they go out of scope.
  worker.join();
}
