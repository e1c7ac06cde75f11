// Records the virtual microphone into a WAV file (linear PCM, 16 bits, 8000 to 48000 Hz,
// one or two channels). The recorder takes the samples of the time that passed on the
// main loop's clock while it records, each time it is asked (record, pause, stop,
// updateMeters): a pause leaves its time out. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace plat {

class AudioRecorder {
 public:
  struct Settings {
    int sampleRate = 8000;
    int bitDepth = 16;
    int channels = 1;
  };
  // Nothing for settings other than 16-bit PCM at 8000-48000 Hz with 1 or 2 channels.
  static std::unique_ptr<AudioRecorder> create(const std::filesystem::path& url, const Settings& settings);
  ~AudioRecorder();

  bool meteringEnabled = false;
  // Makes the file with its header; false when it cannot be made.
  bool prepareToRecord();
  // Starts or resumes (prepares first when needed).
  bool record();
  void pause();
  // Writes the final header and closes the file.
  void stop();
  bool isRecording() const { return recording_; }
  const std::filesystem::path& url() const { return url_; }
  std::uint64_t framesWritten() const { return frames_; }
  // Takes the samples so far and measures them (dB full scale, -160 for silence).
  void updateMeters();
  float averagePowerForChannel(int channel) const;
  float peakPowerForChannel(int channel) const;

 private:
  AudioRecorder() = default;
  void capture();
  void writeHeader();
  std::filesystem::path url_;
  Settings settings_;
  std::FILE* file_ = nullptr;
  bool recording_ = false;
  std::chrono::steady_clock::time_point since_;
  double carry_ = 0;  // the part of a frame not yet taken
  std::uint64_t frames_ = 0;
  float average_ = -160, peak_ = -160;
};

}  // namespace plat
