/*
 * Turns elapsed main-loop time into microphone samples and appends them to a WAV file. capture()
 * does the work: pause, stop and updateMeters call it to take what is due since the previous call,
 * and it does nothing unless recording is on and the file is open. The header is written twice,
 * first with zero frames to reserve its 44 bytes and again in stop(), when the length is known.
 */
#include "platform/media/audio_recorder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/core/main_loop.h"
#include "platform/media/audio_device.h"
#include "platform/media/media_journal.h"

namespace plat {

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// The floor avoids the logarithm of zero and meets the curve at 1e-8, which is -160 dB. An
// amplitude of 0.5 gives about -6 dB.
float toDb(double v) { return v <= 1e-8 ? -160.f : static_cast<float>(20 * std::log10(v)); }

}  // namespace

std::unique_ptr<AudioRecorder> AudioRecorder::create(const std::filesystem::path& url, const Settings& s) {
  if (s.bitDepth != 16 || s.sampleRate < 8000 || s.sampleRate > 48000 || s.channels < 1 || s.channels > 2)
    return nullptr;
  std::unique_ptr<AudioRecorder> r(new AudioRecorder);
  r->url_ = url;
  r->settings_ = s;
  return r;
}

AudioRecorder::~AudioRecorder() { stop(); }

void AudioRecorder::writeHeader() {
  if (!file_) return;
  const std::uint32_t block = static_cast<std::uint32_t>(settings_.channels * 2);
  const std::uint64_t bytes64 = frames_ * block;
  // The cap keeps both 32-bit size fields from wrapping: the larger one, 36 + bytes, reaches at
  // most 0xFFFFFFF0.
  const std::uint32_t bytes = bytes64 > 0xFFFFFFF0u - 36 ? 0xFFFFFFF0u - 36 : static_cast<std::uint32_t>(bytes64);
  std::uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, static_cast<std::uint16_t>(settings_.channels));
  put32(h + 24, static_cast<std::uint32_t>(settings_.sampleRate));
  put32(h + 28, static_cast<std::uint32_t>(settings_.sampleRate) * block);
  put16(h + 32, static_cast<std::uint16_t>(block));
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, bytes);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof h, file_);
  // capture() writes at the current position, so it must be left behind the header and samples.
  std::fseek(file_, 0, SEEK_END);
}

bool AudioRecorder::prepareToRecord() {
  if (file_) return true;
  file_ = std::fopen(url_.c_str(), "wb");
  if (!file_) {
    MediaJournal::record("AudioRecorder: cannot make " + url_.string());
    return false;
  }
  frames_ = 0;
  writeHeader();
  return true;
}

bool AudioRecorder::record() {
  if (recording_) return true;
  if (!prepareToRecord()) return false;
  recording_ = true;
  // Restarting the interval here is what leaves paused time out of the recording.
  since_ = MainLoop::main().clock().now();
  return true;
}

void AudioRecorder::capture() {
  if (!recording_ || !file_) return;
  const auto now = MainLoop::main().clock().now();
  // carry_ keeps the fraction so that frequent calls lose no time. At 8000 Hz, three steps of 1.3
  // ms want 10.4, 10.8 and 11.2 frames and take 10, 10 and 11.
  const double want = std::chrono::duration<double>(now - since_).count() * settings_.sampleRate + carry_;
  since_ = now;
  const auto n = static_cast<std::size_t>(std::max(0.0, std::floor(want)));
  carry_ = want - static_cast<double>(n);
  if (n == 0) return;
  std::vector<float> mono(n);
  AudioDevice::shared().microphone().generate(mono.data(), n, settings_.sampleRate);
  std::vector<std::int16_t> pcm(n * static_cast<std::size_t>(settings_.channels));
  double sum = 0, peak = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::clamp(static_cast<double>(mono[i]), -1.0, 1.0);
    sum += v * v;
    peak = std::max(peak, std::fabs(v));
    // The channels get the same mono sample, so one pair of meter values serves them both.
    for (int c = 0; c < settings_.channels; ++c)
      pcm[i * static_cast<std::size_t>(settings_.channels) + static_cast<std::size_t>(c)] =
          static_cast<std::int16_t>(std::lround(v * 32767));
  }
  std::fwrite(pcm.data(), sizeof(std::int16_t), pcm.size(), file_);
  frames_ += n;
  if (meteringEnabled) {
    average_ = toDb(std::sqrt(sum / static_cast<double>(n)));
    peak_ = toDb(peak);
  }
}

void AudioRecorder::pause() {
  // This must precede clearing recording_, or capture() would return early and drop the time since
  // the last call.
  capture();
  recording_ = false;
}

void AudioRecorder::stop() {
  capture();
  recording_ = false;
  if (!file_) return;
  writeHeader();
  std::fclose(file_);
  file_ = nullptr;
}

void AudioRecorder::updateMeters() { capture(); }

float AudioRecorder::averagePowerForChannel(int channel) const {
  return meteringEnabled && channel >= 0 && channel < settings_.channels ? average_ : -160.f;
}

float AudioRecorder::peakPowerForChannel(int channel) const {
  return meteringEnabled && channel >= 0 && channel < settings_.channels ? peak_ : -160.f;
}

}  // namespace plat
