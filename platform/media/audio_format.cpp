/*
 * Converts interleaved frames between PCM and float, resamples them, and moves 16-bit WAV files to
 * and from memory. The two sample converters are stateless and fold channels by the same rule.
 * RateConverter keeps two neighbouring input frames and a fractional position between calls, so
 * one object must serve one continuous stream. The WAV reader walks the chunks of a fully loaded
 * file, and the writer puts a fixed 44-byte header before the samples.
 */
#include "platform/media/audio_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace plat {

bool AudioStreamFormat::usable() const {
  const bool kind = (!isFloat && bitsPerChannel == 16) || (isFloat && bitsPerChannel == 32);
  return kind && (channels == 1 || channels == 2) && sampleRate >= 8000 && sampleRate <= 192000;
}

void pcmToFloat(const AudioStreamFormat& format, const void* in, std::size_t frames, float* out,
                std::uint32_t outChannels) {
  const std::uint32_t ch = format.channels;
  // Dividing by 32768 maps 16-bit samples to the range from -1 to just under 1: -32768 gives -1.0
  // and 16384 gives 0.5. Float input is passed on without clamping.
  auto sample = [&](std::size_t f, std::uint32_t c) -> float {
    const std::size_t i = f * ch + c;
    if (format.isFloat) return static_cast<const float*>(in)[i];
    return static_cast<float>(static_cast<const std::int16_t*>(in)[i]) / 32768.0f;
  };
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < outChannels; ++c) {
      float v;
      if (ch == outChannels) v = sample(f, c);
      else if (ch == 1) v = sample(f, 0);
      else v = (sample(f, 0) + sample(f, 1)) * 0.5f;
      out[f * outChannels + c] = v;
    }
  }
}

void floatToPcm(const float* in, std::uint32_t inChannels, std::size_t frames, const AudioStreamFormat& format,
                void* out) {
  const std::uint32_t ch = format.channels;
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < ch; ++c) {
      float v;
      if (ch == inChannels) v = in[f * inChannels + c];
      else if (inChannels == 1) v = in[f];
      else v = (in[f * inChannels] + in[f * inChannels + 1]) * 0.5f;
      const std::size_t i = f * ch + c;
      if (format.isFloat) {
        static_cast<float*>(out)[i] = v;
      } else {
        // The factor matches pcmToFloat, so a 16-bit sample survives the round trip. Full scale
        // needs the clamp: 1.0 becomes 32768, one more than an int16 holds, and is stored as
        // 32767.
        const float s = std::clamp(std::nearbyint(v * 32768.0f), -32768.0f, 32767.0f);
        static_cast<std::int16_t*>(out)[i] = static_cast<std::int16_t>(s);
      }
    }
  }
}

// step_ is how far one output frame advances in the input: 8000 to 16000 Hz gives 0.5, 48000 to
// 16000 Hz gives 3. An output rate of zero or less falls back to 1.0, the pass-through case.
RateConverter::RateConverter(double inRate, double outRate, std::uint32_t channels)
    : step_(outRate > 0 ? inRate / outRate : 1.0), channels_(channels), prev_(channels), next_(channels),
      tmp_(channels) {}

std::size_t RateConverter::produce(float* out, std::size_t maxFrames, const std::function<bool(float*)>& next) {
  std::size_t produced = 0;
  if (step_ == 1.0) {
    while (produced < maxFrames && next(out + produced * channels_)) ++produced;
    return produced;
  }
  while (produced < maxFrames) {
    // t_ is the position between prev_ and next_, and starts at 1.0 so that the first call pulls a
    // frame. With step 0.5 and inputs a, b the output is 0, a/2, a, (a+b)/2, because prev_ begins
    // as zeros.
    while (t_ >= 1.0) {
      // A dry source returns before the swaps and before t_ changes, so the next call retries the
      // same pull.
      if (!next(tmp_.data())) return produced;
      prev_.swap(next_);
      next_.swap(tmp_);
      t_ -= 1.0;
    }
    for (std::uint32_t c = 0; c < channels_; ++c)
      out[produced * channels_ + c] = prev_[c] + (next_[c] - prev_[c]) * static_cast<float>(t_);
    t_ += step_;
    ++produced;
  }
  return produced;
}

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

std::optional<WavData> readWav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  WavData wav;
  bool haveFormat = false;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::uint32_t size = le32(b.data() + at + 4);
    const std::size_t body = at + 8;
    // The loop condition keeps body within the file, so this subtraction cannot wrap.
    if (size > b.size() - body) return std::nullopt;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0) {
      if (size < 16) return std::nullopt;
      const std::uint16_t tag = le16(b.data() + body), channels = le16(b.data() + body + 2);
      const std::uint32_t rate = le32(b.data() + body + 4);
      const std::uint16_t bits = le16(b.data() + body + 14);
      if (tag != 1 || bits != 16 || channels < 1 || channels > 8 || rate < 1000 || rate > 384000)
        return std::nullopt;
      wav.channels = channels;
      wav.sampleRate = static_cast<int>(rate);
      haveFormat = true;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      // The format chunk must come before the samples. An odd last byte is dropped by the halving
      // below.
      if (!haveFormat) return std::nullopt;
      wav.samples.resize(size / 2);
      std::memcpy(wav.samples.data(), b.data() + body, wav.samples.size() * 2);
      return wav;
    }
    // Chunks are padded to an even length: a 5-byte chunk at 12 has its body at 20, and the next
    // one starts at 26.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

bool writeWav(const std::filesystem::path& path, const WavData& wav) {
  if (wav.channels < 1 || wav.sampleRate < 1) return false;
  const std::uint32_t data = static_cast<std::uint32_t>(wav.samples.size() * 2);
  std::vector<std::uint8_t> h(44);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    h[at] = static_cast<std::uint8_t>(v);
    h[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  std::memcpy(h.data(), "RIFF", 4);
  put32(4, 36 + data);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, static_cast<std::uint16_t>(wav.channels));
  put32(24, static_cast<std::uint32_t>(wav.sampleRate));
  put32(28, static_cast<std::uint32_t>(wav.sampleRate * wav.channels * 2));
  put16(32, static_cast<std::uint16_t>(wav.channels * 2));
  put16(34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put32(40, data);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
  out.write(reinterpret_cast<const char*>(wav.samples.data()), static_cast<std::streamsize>(data));
  return static_cast<bool>(out);
}

}  // namespace plat
