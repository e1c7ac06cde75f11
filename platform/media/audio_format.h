// Linear PCM formats of the audio stand-ins, sample conversion, a linear-interpolating
// rate converter and 16-bit WAV files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace plat {

// Interleaved linear PCM: signed 16-bit integers or 32-bit floats.
struct AudioStreamFormat {
  double sampleRate = 16000;
  std::uint32_t channels = 1;
  std::uint32_t bitsPerChannel = 16;
  bool isFloat = false;

  std::uint32_t bytesPerFrame() const { return channels * (bitsPerChannel / 8); }
  // 16-bit integer or 32-bit float, 1 or 2 channels, a rate of 8 to 192 kHz.
  bool usable() const;
  bool operator==(const AudioStreamFormat&) const = default;
};

// Frames of `format` to float frames of `channels` (mono to stereo copies, stereo to mono
// averages) and back. `frames` frames are read and written.
void pcmToFloat(const AudioStreamFormat& format, const void* in, std::size_t frames, float* out,
                std::uint32_t outChannels);
void floatToPcm(const float* in, std::uint32_t inChannels, std::size_t frames, const AudioStreamFormat& format,
                void* out);

// Rate conversion by linear interpolation between neighbouring frames, pulled a frame
// at a time from a source that may run dry (the converter then stops and resumes on
// the next call where it left off). Equal rates pass frames through unchanged.
class RateConverter {
 public:
  RateConverter(double inRate, double outRate, std::uint32_t channels);
  // Writes up to maxFrames frames; `next` fills one input frame or answers false.
  std::size_t produce(float* out, std::size_t maxFrames, const std::function<bool(float*)>& next);

 private:
  double step_;
  std::uint32_t channels_;
  double t_ = 1.0;
  std::vector<float> prev_, next_, tmp_;
};

struct WavData {
  int sampleRate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;  // interleaved
};

// A 16-bit PCM WAV file (other encodings, or a malformed file, give nothing).
std::optional<WavData> readWav(const std::filesystem::path& path);
bool writeWav(const std::filesystem::path& path, const WavData& wav);

}  // namespace plat
