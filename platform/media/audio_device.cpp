/*
 * Simulates audio hardware in cycles. Each cycle generates microphone samples, adds the echo of
 * earlier output, lets the clients mix into a common output buffer and stores the result in the
 * speaker. Cycles run on the device's own thread after start(), or on the caller through pump().
 * cycleMutex_ guards the clients and cycle buffers, configMutex_ the format settings; where both
 * are held, cycleMutex_ is taken first. Microphone and speaker have their own locks.
 */
#include "platform/media/audio_device.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/media/audio_session.h"
#include "platform/media/media_journal.h"

namespace plat {

// --- microphone -----------------------------------------------------------------------

void VirtualMicrophone::setSilence() {
  std::lock_guard lock(mutex_);
  source_ = Source::Silence;
  samples_.clear();
}

void VirtualMicrophone::setTone(double hz, double amplitude) {
  std::lock_guard lock(mutex_);
  source_ = Source::Tone;
  hz_ = hz;
  amplitude_ = amplitude;
  // Starting at phase 0 makes the samples repeatable from one run to the next.
  phase_ = 0;
}

bool VirtualMicrophone::setWavFile(const std::filesystem::path& path) {
  // The file is read before the lock is taken, so a bad file leaves the current source as it was
  // and a slow read does not hold up a cycle.
  auto wav = readWav(path);
  if (!wav || wav->channels < 1) return false;
  std::lock_guard lock(mutex_);
  source_ = Source::Samples;
  samples_.clear();
  const std::size_t frames = wav->samples.size() / static_cast<std::size_t>(wav->channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (int c = 0; c < wav->channels; ++c) sum += wav->samples[f * wav->channels + c] / 32768.0f;
    // Channels are averaged, not summed, so full-scale stereo stays within 1.0.
    samples_.push_back(sum / static_cast<float>(wav->channels));
  }
  samplesRate_ = wav->sampleRate;
  converter_.reset();
  return true;
}

void VirtualMicrophone::pushSamples(const std::vector<std::int16_t>& samples, int rate) {
  std::lock_guard lock(mutex_);
  // Pushes at the same rate queue up behind each other. Another rate drops what is still queued,
  // because one converter handles a single input rate.
  if (source_ != Source::Samples || samplesRate_ != rate) {
    samples_.clear();
    converter_.reset();
  }
  source_ = Source::Samples;
  samplesRate_ = rate;
  for (auto s : samples) samples_.push_back(s / 32768.0f);
}

void VirtualMicrophone::setEcho(int delayMs, double gain) {
  std::lock_guard lock(mutex_);
  echoDelayMs_ = std::max(0, delayMs);
  echoGain_ = gain;
}

int VirtualMicrophone::echoDelayMs() const {
  std::lock_guard lock(mutex_);
  return echoDelayMs_;
}

double VirtualMicrophone::echoGain() const {
  std::lock_guard lock(mutex_);
  return echoGain_;
}

void VirtualMicrophone::generate(float* out, std::size_t frames, double rate) {
  std::lock_guard lock(mutex_);
  switch (source_) {
    case Source::Silence:
      std::fill(out, out + frames, 0.0f);
      break;
    case Source::Tone:
      for (std::size_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(amplitude_ * std::sin(phase_));
        // The phase carries over between calls, so the tone has no jump at cycle edges. At 440 Hz
        // and 48000 Hz each sample adds about 0.0576 radians.
        phase_ += 2 * M_PI * hz_ / rate;
        if (phase_ > 2 * M_PI) phase_ -= 2 * M_PI;
      }
      break;
    case Source::Samples: {
      // A change of hardware rate needs a new converter; samples still queued are kept and played
      // through it.
      if (!converter_ || convertedFor_ != rate) {
        converter_ = std::make_unique<RateConverter>(samplesRate_, rate, 1);
        convertedFor_ = rate;
      }
      // The callback returns false once the queue is empty, and the frames not produced are filled
      // with silence. It runs with mutex_ already held, so it must not lock again.
      const std::size_t got = converter_->produce(out, frames, [this](float* f) {
        if (samples_.empty()) return false;
        *f = samples_.front();
        samples_.pop_front();
        return true;
      });
      std::fill(out + got, out + frames, 0.0f);
      break;
    }
  }
}

// --- speaker --------------------------------------------------------------------------

void VirtualSpeaker::append(const float* frames, std::size_t count, const AudioStreamFormat& format,
                            const std::string& route) {
  std::lock_guard lock(mutex_);
  // A new segment starts when the format or route changes, so each segment has one format and one
  // route throughout.
  if (segments_.empty() || !(segments_.back().format == format) || segments_.back().route != route)
    segments_.push_back(Segment{format, route, {}});
  auto& s = segments_.back().samples;
  s.insert(s.end(), frames, frames + count * format.channels);
}

std::vector<VirtualSpeaker::Segment> VirtualSpeaker::segments() const {
  std::lock_guard lock(mutex_);
  return segments_;
}

std::vector<std::int16_t> VirtualSpeaker::samples16() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int16_t> out;
  for (auto& seg : segments_) {
    const std::uint32_t ch = seg.format.channels;
    // Steps by whole frames and takes the first sample of each, which is channel 0.
    for (std::size_t i = 0; i + ch <= seg.samples.size(); i += ch) {
      // Full scale 1.0 becomes 32768, one more than 16 bits can hold, so it is clamped to 32767.
      const float v = std::clamp(std::nearbyint(seg.samples[i] * 32768.0f), -32768.0f, 32767.0f);
      out.push_back(static_cast<std::int16_t>(v));
    }
  }
  return out;
}

std::size_t VirtualSpeaker::framesOnRoute(const std::string& route) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& seg : segments_)
    if (seg.route == route) n += seg.samples.size() / seg.format.channels;
  return n;
}

bool VirtualSpeaker::writeWav(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  WavData wav;
  if (segments_.empty()) return false;
  wav.sampleRate = static_cast<int>(segments_.back().format.sampleRate);
  wav.channels = static_cast<int>(segments_.back().format.channels);
  for (auto& seg : segments_) {
    // A WAV file has one channel count, so segments that differ from the last one in this are left
    // out.
    if (seg.format.channels != static_cast<std::uint32_t>(wav.channels)) continue;
    for (float v : seg.samples)
      wav.samples.push_back(static_cast<std::int16_t>(std::clamp(std::nearbyint(v * 32768.0f), -32768.0f, 32767.0f)));
  }
  // The qualifier is needed: a plain writeWav would find this member function instead.
  return plat::writeWav(path, wav);
}

void VirtualSpeaker::clear() {
  std::lock_guard lock(mutex_);
  segments_.clear();
}

// --- device ---------------------------------------------------------------------------

AudioDevice& AudioDevice::shared() {
  // Never deleted, so the device stays valid for code that runs during static destruction.
  static AudioDevice* d = new AudioDevice;
  return *d;
}

void AudioDevice::setHardwareRate(int rate) {
  std::lock_guard lock(configMutex_);
  if (rate >= 8000 && rate <= 192000) hardware_.sampleRate = rate;
}

void AudioDevice::setHardwareChannels(int channels) {
  std::lock_guard lock(configMutex_);
  if (channels == 1 || channels == 2) hardware_.channels = static_cast<std::uint32_t>(channels);
}

void AudioDevice::setFloatSamples(bool isFloat) {
  std::lock_guard lock(configMutex_);
  hardware_.isFloat = isFloat;
  // The sample width follows the sample type, so the two fields always agree.
  hardware_.bitsPerChannel = isFloat ? 32 : 16;
}

void AudioDevice::setCycleFrames(int frames) {
  std::lock_guard lock(configMutex_);
  if (frames >= 1 && frames <= 8192) cycleFrames_ = frames;
}

void AudioDevice::setHonoursPreferredRate(bool honours) {
  std::lock_guard lock(configMutex_);
  honoursPreferred_ = honours;
}

void AudioDevice::requestPreferredRate(double rate) {
  std::lock_guard lock(configMutex_);
  // A device that does not honour requests goes to 48000 Hz even if setHardwareRate had chosen
  // another rate.
  if (!honoursPreferred_) {
    hardware_.sampleRate = 48000;
  } else if (rate >= 8000 && rate <= 192000) {
    hardware_.sampleRate = std::round(rate);
  }
}

AudioStreamFormat AudioDevice::hardwareFormat() const {
  std::lock_guard lock(configMutex_);
  return hardware_;
}

int AudioDevice::cycleFrames() const {
  std::lock_guard lock(configMutex_);
  return cycleFrames_;
}

void AudioDevice::addClient(AudioDeviceClient* client) {
  std::lock_guard lock(cycleMutex_);
  // A client added twice is still called once per cycle. The device does not own its clients, so
  // they must be removed before they are destroyed.
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
}

void AudioDevice::removeClient(AudioDeviceClient* client) {
  std::lock_guard lock(cycleMutex_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

void AudioDevice::cycle() {
  std::lock_guard lock(cycleMutex_);
  // The format is copied once, so a change made during the cycle takes effect in the next one.
  const AudioStreamFormat hw = hardwareFormat();
  const std::size_t frames = static_cast<std::size_t>(cycleFrames());
  const std::size_t n = frames * hw.channels;
  mono_.resize(frames);
  mic_buf_.assign(n, 0.0f);
  echo_buf_.assign(n, 0.0f);
  out_buf_.assign(n, 0.0f);
  mic_.generate(mono_.data(), frames, hw.sampleRate);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < hw.channels; ++c) mic_buf_[f * hw.channels + c] = mono_[f];

  const double gain = mic_.echoGain();
  // The delay counted in interleaved samples: 100 ms at 48000 Hz in stereo is 4800 * 2 = 9600. The
  // line is filled up with silence to this length, so output appended at the end of a cycle comes
  // out that much later. A delay shorter than one cycle lasts a full cycle, as output is known
  // only when its cycle ends.
  const std::size_t delay =
      static_cast<std::size_t>(mic_.echoDelayMs()) * static_cast<std::size_t>(hw.sampleRate) / 1000 * hw.channels;
  while (echoLine_.size() < delay) echoLine_.push_front(0.0f);
  while (echoLine_.size() > delay + n * 64) echoLine_.pop_front();
  for (std::size_t i = 0; i < n; ++i) {
    float e = 0;
    if (gain != 0 && !echoLine_.empty()) {
      e = static_cast<float>(gain) * echoLine_.front();
      echoLine_.pop_front();
    }
    echo_buf_[i] = mic_buf_[i] + e;
  }

  // onCycle may add or remove clients, since the mutex is recursive; looping over clients_ itself
  // would then use invalid iterators.
  const auto snapshot = clients_;
  for (auto* c : snapshot) {
    // Skips a client that an earlier one removed in this cycle, as it may no longer exist. A
    // client added now gets its first call in the next cycle.
    if (std::find(clients_.begin(), clients_.end(), c) == clients_.end()) continue;
    c->onCycle(mic_buf_.data(), echo_buf_.data(), out_buf_.data(), frames, hw);
  }
  // Clients add to the buffer, so the sum can pass full scale: 0.8 + 0.7 = 1.5 becomes 1.0.
  for (auto& v : out_buf_) v = std::clamp(v, -1.0f, 1.0f);
  // For 16-bit hardware the floats are rounded to steps of 1/32768, so speaker and echo get what
  // such hardware could play.
  if (!hw.isFloat)
    for (auto& v : out_buf_) v = std::nearbyint(v * 32768.0f) / 32768.0f;
  speaker_.append(out_buf_.data(), frames, hw, AudioSession::shared().currentRoute());
  // Without echo the line is emptied, so switching echo on later does not replay old output.
  if (gain != 0) echoLine_.insert(echoLine_.end(), out_buf_.begin(), out_buf_.end());
  else echoLine_.clear();
  ++cycles_;
}

void AudioDevice::pump(int cycles) {
  for (int i = 0; i < cycles; ++i) cycle();
}

void AudioDevice::start() {
  if (running_.exchange(true)) return;
  MediaJournal::record("AudioDevice.start");
  // Must be cleared before the thread starts; the value left by an earlier stop() would end the
  // loop at once.
  stop_ = false;
  thread_ = std::thread([this] {
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      cycle();
      const auto hw = hardwareFormat();
      // Adding to the planned time, not to the current one, keeps the average pace when a cycle
      // runs late. 256 frames at 48000 Hz make 5333 microseconds.
      next += std::chrono::microseconds(static_cast<long long>(cycleFrames() * 1e6 / hw.sampleRate));
      const auto now = std::chrono::steady_clock::now();
      if (next < now - std::chrono::milliseconds(200)) next = now;  // far behind: do not race to catch up
      std::this_thread::sleep_until(next);
    }
  });
}

// Waits for the cycle in progress, so it must be called from a thread other than the device's own.
void AudioDevice::stop() {
  if (!running_) return;
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  running_ = false;
  MediaJournal::record("AudioDevice.stop");
}

void AudioDevice::reset() {
  // The thread ends first, so it runs no cycle on half-restored settings.
  stop();
  {
    // This lock is released before cycleMutex_ is taken, because cycle() takes the two in the
    // opposite order.
    std::lock_guard lock(configMutex_);
    hardware_ = AudioStreamFormat{48000, 1, 16, false};
    cycleFrames_ = 256;
    honoursPreferred_ = true;
  }
  std::lock_guard lock(cycleMutex_);
  clients_.clear();
  echoLine_.clear();
  mic_.setSilence();
  mic_.setEcho(0, 0);
  speaker_.clear();
}

}  // namespace plat
