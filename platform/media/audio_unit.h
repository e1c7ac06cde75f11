// The voice-processing I/O unit and the audio queues over the virtual audio device.
//
// VoiceProcessingUnit: one instance at a time; a format per scope (input scope of
// element 0: what the render callback supplies for the speaker; output scope of element 1:
// what render() gives from the microphone), both at the hardware rate; the render
// callback runs once per hardware cycle and may call render() for the microphone's frames,
// which carry no echo of the output. stop() waits for a cycle in progress.
//
// AudioQueue: an output queue plays enqueued buffers in order and hands each finished one
// back to its callback; an input queue fills enqueued buffers with the microphone as heard
// with the output's echo and hands each full one back. Queues convert rate, channels and
// sample type to the hardware's. Callbacks run on the device's cycle thread.
//
// Every call is journalled and may be made to fail (MediaFaults) under its name, e.g.
// "VoiceProcessingUnit.initialize" or "AudioQueue.newInput".
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/media/audio_device.h"
#include "platform/media/audio_format.h"

namespace plat {

// Error codes of the stand-ins.
constexpr int kAudioErrParam = -50;
constexpr int kAudioErrFormatNotSupported = -10868;
constexpr int kAudioErrInUse = -10851;
constexpr int kAudioErrUninitialized = -10867;

class VoiceProcessingUnit : public AudioDeviceClient {
 public:
  enum class Scope { Global, Input, Output };
  using RenderCallback = std::function<void(std::uint32_t frames, void* data, std::uint32_t bytes)>;

  // The unit, or null with the error in *error (kAudioErrInUse while another exists).
  static std::shared_ptr<VoiceProcessingUnit> create(int* error);
  ~VoiceProcessingUnit() override;

  int enableIO(Scope scope, int element, bool on);
  int setStreamFormat(Scope scope, int element, const AudioStreamFormat& format);
  int getStreamFormat(Scope scope, int element, AudioStreamFormat* format) const;
  int setRenderCallback(RenderCallback callback);
  int initialize();
  int start();
  int stop();
  int uninitialize();
  bool running() const { return running_; }
  // Inside the render callback: this cycle's microphone frames from bus 1.
  int render(int bus, std::uint32_t frames, void* data, std::uint32_t bytes);

  void onCycle(const float* mic, const float* micWithEcho, float* out, std::size_t frames,
               const AudioStreamFormat& hardware) override;

 private:
  VoiceProcessingUnit() = default;
  mutable std::mutex mutex_;
  AudioStreamFormat speakerFormat_, micFormat_;
  bool inputOn_ = false, outputOn_ = true, initialized_ = false;
  std::atomic<bool> running_{false};
  RenderCallback callback_;
  // Valid during a cycle only.
  const float* cycleMic_ = nullptr;
  std::size_t cycleFrames_ = 0;
  std::uint32_t cycleChannels_ = 0;
  std::vector<std::uint8_t> speakerBuf_;
  std::vector<float> floatBuf_;
};

class AudioQueue : public AudioDeviceClient, public std::enable_shared_from_this<AudioQueue> {
 public:
  struct Buffer {
    std::vector<std::uint8_t> data;
    std::uint32_t capacity = 0;
    std::uint32_t byteSize = 0;
  };
  using Callback = std::function<void(AudioQueue& queue, Buffer* buffer)>;

  static std::shared_ptr<AudioQueue> newOutput(const AudioStreamFormat& format, Callback callback, int* error);
  static std::shared_ptr<AudioQueue> newInput(const AudioStreamFormat& format, Callback callback, int* error);
  ~AudioQueue() override;

  int allocateBuffer(std::uint32_t bytes, Buffer** buffer);
  int freeBuffer(Buffer* buffer);
  int enqueueBuffer(Buffer* buffer);
  int start();
  int pause();
  int stop();
  int dispose();
  int setVolume(double volume);
  // The queue's stream description as it runs.
  int getStreamDescription(AudioStreamFormat* format) const;
  bool isInput() const { return input_; }
  bool running() const { return running_; }

  void onCycle(const float* mic, const float* micWithEcho, float* out, std::size_t frames,
               const AudioStreamFormat& hardware) override;

 private:
  AudioQueue(bool input, const AudioStreamFormat& format, Callback callback);
  bool input_;
  AudioStreamFormat format_;
  Callback callback_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Buffer>> buffers_;
  std::deque<Buffer*> enqueued_;
  std::size_t headOffset_ = 0;
  double volume_ = 1.0;
  std::atomic<bool> running_{false};
  bool disposed_ = false;
  std::unique_ptr<RateConverter> converter_;
  double convertedFor_ = 0;
  std::deque<float> hwFrames_;  // input: hardware frames not converted yet
  std::vector<float> frame_, produced_;
};

}  // namespace plat
