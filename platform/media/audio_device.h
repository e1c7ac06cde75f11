// The virtual audio hardware behind the audio session, the voice-processing unit and the
// audio queues. One device per process (AudioDevice::shared()): a settable hardware format
// (rate, channels, 16-bit or float samples), cycles of F frames run on its own thread in
// real time or on the caller by pump(n), a virtual microphone that feeds every cycle and
// a virtual speaker that keeps every sample played.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/audio_format.h"

namespace plat {

// Something that takes part in every hardware cycle.
class AudioDeviceClient {
 public:
  virtual ~AudioDeviceClient() = default;
  // `mic` holds the microphone's frames; `micWithEcho` the same plus the echo of earlier
  // output (what an input without echo cancellation hears). The client adds what it plays
  // to `out`. All three hold `frames` frames of the hardware format as floats.
  virtual void onCycle(const float* mic, const float* micWithEcho, float* out, std::size_t frames,
                       const AudioStreamFormat& hardware) = 0;
};

class VirtualMicrophone {
 public:
  void setSilence();
  // A sine of `hz` with peak `amplitude` (1.0 = full scale).
  void setTone(double hz, double amplitude);
  // Plays the file's samples once (channels averaged), then silence; false for a bad file.
  bool setWavFile(const std::filesystem::path& path);
  // Plays pushed samples (mono, at `rate`) in order, silence when they run out.
  void pushSamples(const std::vector<std::int16_t>& samples, int rate);
  // Echo of the output heard by inputs without echo cancellation: delay and gain
  // (gain 0 = none).
  void setEcho(int delayMs, double gain);

  // The device's side: `frames` mono frames at `rate`.
  void generate(float* out, std::size_t frames, double rate);
  int echoDelayMs() const;
  double echoGain() const;

 private:
  enum class Source { Silence, Tone, Samples };
  mutable std::mutex mutex_;
  Source source_ = Source::Silence;
  double hz_ = 0, amplitude_ = 0, phase_ = 0;
  std::deque<float> samples_;
  int samplesRate_ = 0;
  std::unique_ptr<RateConverter> converter_;
  double convertedFor_ = 0;
  int echoDelayMs_ = 0;
  double echoGain_ = 0;
};

class VirtualSpeaker {
 public:
  struct Segment {
    AudioStreamFormat format;  // the hardware format it was played in
    std::string route;         // "Speaker", "Receiver" or "Headphones"
    std::vector<float> samples;  // interleaved
  };
  std::vector<Segment> segments() const;
  // Every sample of channel 0 played so far, as 16-bit values.
  std::vector<std::int16_t> samples16() const;
  // Frames played on a route.
  std::size_t framesOnRoute(const std::string& route) const;
  // The samples as a 16-bit WAV file in the last segment's rate and channels.
  bool writeWav(const std::filesystem::path& path) const;
  void clear();

  void append(const float* frames, std::size_t count, const AudioStreamFormat& format, const std::string& route);

 private:
  mutable std::mutex mutex_;
  std::vector<Segment> segments_;
};

class AudioDevice {
 public:
  static AudioDevice& shared();

  // Hardware format (defaults: 48000 Hz, 1 channel, 16-bit) and cycle length (default 256
  // frames; odd lengths are fine).
  void setHardwareRate(int rate);
  void setHardwareChannels(int channels);
  void setFloatSamples(bool isFloat);
  void setCycleFrames(int frames);
  // Whether a preferred rate asked through the audio session is taken (default) or the
  // hardware stays at 48 kHz.
  void setHonoursPreferredRate(bool honours);
  void requestPreferredRate(double rate);
  AudioStreamFormat hardwareFormat() const;
  int cycleFrames() const;

  // Cycles on the device's own thread, paced by the real clock; stop() sets the flag and
  // joins. pump(n) runs n cycles on the caller (do not mix with start()).
  void start();
  void stop();
  bool running() const { return running_; }
  void pump(int cycles);
  std::uint64_t cyclesRun() const { return cycles_; }

  VirtualMicrophone& microphone() { return mic_; }
  VirtualSpeaker& speaker() { return speaker_; }

  // Clients; removal waits for a cycle in progress on another thread.
  void addClient(AudioDeviceClient* client);
  void removeClient(AudioDeviceClient* client);

  // Stops the thread and restores the defaults (tests).
  void reset();

 private:
  AudioDevice() = default;
  void cycle();

  mutable std::mutex configMutex_;
  AudioStreamFormat hardware_{48000, 1, 16, false};
  int cycleFrames_ = 256;
  bool honoursPreferred_ = true;

  std::recursive_mutex cycleMutex_;
  std::vector<AudioDeviceClient*> clients_;
  std::deque<float> echoLine_;
  std::vector<float> mic_buf_, echo_buf_, out_buf_, mono_;

  VirtualMicrophone mic_;
  VirtualSpeaker speaker_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::atomic<std::uint64_t> cycles_{0};
};

}  // namespace plat
