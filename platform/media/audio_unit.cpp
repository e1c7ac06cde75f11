/*
 * Connects a voice-processing unit and buffer-based audio queues to the shared audio device.
 * start() registers an object as a device client, and the device then drives it through onCycle(),
 * which converts between the hardware's float frames and the client's own format and adds playback
 * to the shared output. Each object guards its state with mutex_ and releases it before running
 * the user's callback, because callbacks call back into render() or enqueueBuffer(). The device is
 * also told to add or remove a client without that mutex held.
 */
#include "platform/media/audio_unit.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/media/media_journal.h"

namespace plat {
namespace {

std::mutex g_unitMutex;
bool g_unitExists = false;

std::string describe(const AudioStreamFormat& f) {
  return std::to_string(static_cast<int>(f.sampleRate)) + " " + std::to_string(f.channels) + " " +
         std::to_string(f.bitsPerChannel) + (f.isFloat ? "f" : "");
}

// The fault is looked up by the bare call name; detail goes only to the journal. The call is
// journaled even when it is then made to fail.
int fault(const std::string& call, const std::string& detail = {}) {
  MediaJournal::record(detail.empty() ? call : call + " " + detail);
  return MediaFaults::take(call);
}

}  // namespace

// --- voice-processing unit ------------------------------------------------------------

std::shared_ptr<VoiceProcessingUnit> VoiceProcessingUnit::create(int* error) {
  int e = fault("VoiceProcessingUnit.create");
  std::lock_guard lock(g_unitMutex);
  // An injected fault takes precedence over the in-use error. The check and the setting of the
  // flag share one lock, so two threads cannot both create a unit.
  if (!e && g_unitExists) e = kAudioErrInUse;
  if (error) *error = e;
  if (e) return nullptr;
  g_unitExists = true;
  std::shared_ptr<VoiceProcessingUnit> unit(new VoiceProcessingUnit);
  const AudioStreamFormat hw = AudioDevice::shared().hardwareFormat();
  unit->speakerFormat_ = hw;
  unit->micFormat_ = hw;
  return unit;
}

VoiceProcessingUnit::~VoiceProcessingUnit() {
  // Leaving the device comes first, so the flag is cleared only once this unit is no longer a
  // client.
  AudioDevice::shared().removeClient(this);
  std::lock_guard lock(g_unitMutex);
  g_unitExists = false;
}

int VoiceProcessingUnit::enableIO(Scope scope, int element, bool on) {
  if (int e = fault("VoiceProcessingUnit.enableIO", std::to_string(element) + (on ? " 1" : " 0"))) return e;
  std::lock_guard lock(mutex_);
  // Element 1 is the microphone side and element 0 the speaker side. Other pairings are refused.
  if (scope == Scope::Input && element == 1) inputOn_ = on;
  else if (scope == Scope::Output && element == 0) outputOn_ = on;
  else return kAudioErrParam;
  return 0;
}

int VoiceProcessingUnit::setStreamFormat(Scope scope, int element, const AudioStreamFormat& format) {
  if (int e = fault("VoiceProcessingUnit.setStreamFormat",
                    std::string(scope == Scope::Input ? "input " : "output ") + std::to_string(element) + " " +
                        describe(format)))
    return e;
  // The unit converts sample type and channels but not rate, so the rate must equal the hardware's
  // exactly.
  if (!format.usable() || format.sampleRate != AudioDevice::shared().hardwareFormat().sampleRate)
    return kAudioErrFormatNotSupported;
  std::lock_guard lock(mutex_);
  // The scopes look reversed next to enableIO because they name the client's side: audio for the
  // speaker enters at input 0, and microphone audio leaves at output 1.
  if (scope == Scope::Input && element == 0) speakerFormat_ = format;
  else if (scope == Scope::Output && element == 1) micFormat_ = format;
  else return kAudioErrParam;
  return 0;
}

int VoiceProcessingUnit::getStreamFormat(Scope scope, int element, AudioStreamFormat* format) const {
  if (int e = fault("VoiceProcessingUnit.getStreamFormat")) return e;
  if (!format) return kAudioErrParam;
  std::lock_guard lock(mutex_);
  if (scope == Scope::Input && element == 0) *format = speakerFormat_;
  else if (scope == Scope::Output && element == 1) *format = micFormat_;
  else return kAudioErrParam;
  return 0;
}

int VoiceProcessingUnit::setRenderCallback(RenderCallback callback) {
  if (int e = fault("VoiceProcessingUnit.setRenderCallback")) return e;
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
  return 0;
}

int VoiceProcessingUnit::initialize() {
  if (int e = fault("VoiceProcessingUnit.initialize")) return e;
  std::lock_guard lock(mutex_);
  initialized_ = true;
  return 0;
}

int VoiceProcessingUnit::start() {
  if (int e = fault("VoiceProcessingUnit.start")) return e;
  {
    std::lock_guard lock(mutex_);
    if (!initialized_) return kAudioErrUninitialized;
  }
  // running_ is set before joining the device, as onCycle() skips a unit that is not running.
  running_ = true;
  AudioDevice::shared().addClient(this);
  return 0;
}

int VoiceProcessingUnit::stop() {
  MediaJournal::record("VoiceProcessingUnit.stop");
  AudioDevice::shared().removeClient(this);  // waits for a cycle in progress
  running_ = false;
  return 0;
}

int VoiceProcessingUnit::uninitialize() {
  MediaJournal::record("VoiceProcessingUnit.uninitialize");
  std::lock_guard lock(mutex_);
  initialized_ = false;
  return 0;
}

int VoiceProcessingUnit::render(int bus, std::uint32_t frames, void* data, std::uint32_t bytes) {
  if (int e = MediaFaults::take("VoiceProcessingUnit.render")) return e;
  std::lock_guard lock(mutex_);
  // cycleMic_ is set only while onCycle() is running the callback, so render() works just from
  // there, and for exactly the frame count of that cycle.
  if (bus != 1 || !data || !cycleMic_ || frames != cycleFrames_ || !inputOn_) return kAudioErrParam;
  // For example, 480 frames of 16-bit mono need at least 960 bytes.
  if (bytes < frames * micFormat_.bytesPerFrame()) return kAudioErrParam;
  floatToPcm(cycleMic_, cycleChannels_, frames, micFormat_, data);
  return 0;
}

void VoiceProcessingUnit::onCycle(const float* mic, const float*, float* out, std::size_t frames,
                                  const AudioStreamFormat& hardware) {
  RenderCallback callback;
  AudioStreamFormat speaker;
  {
    std::lock_guard lock(mutex_);
    // The format was checked against the hardware rate when it was set, but that rate may differ
    // by now; the unit then stays silent for the cycle.
    if (!running_ || speakerFormat_.sampleRate != hardware.sampleRate) return;
    callback = callback_;
    // The copy keeps the buffer size and the later conversion in step if the callback changes the
    // stream format.
    speaker = speakerFormat_;
    cycleMic_ = mic;
    cycleFrames_ = frames;
    cycleChannels_ = hardware.channels;
    // Zeroing means a callback that writes nothing plays silence instead of the previous cycle.
    speakerBuf_.assign(frames * speaker.bytesPerFrame(), 0);
  }
  if (callback) callback(static_cast<std::uint32_t>(frames), speakerBuf_.data(),
                         static_cast<std::uint32_t>(speakerBuf_.size()));
  std::lock_guard lock(mutex_);
  // The microphone pointer is valid for this cycle only, so later render() calls must be refused.
  cycleMic_ = nullptr;
  // The callback has already run by now, so the microphone can be read even with output switched
  // off.
  if (!outputOn_) return;
  floatBuf_.resize(frames * hardware.channels);
  pcmToFloat(speaker, speakerBuf_.data(), frames, floatBuf_.data(), hardware.channels);
  for (std::size_t i = 0; i < floatBuf_.size(); ++i) out[i] += floatBuf_[i];
}

// --- audio queues ---------------------------------------------------------------------

AudioQueue::AudioQueue(bool input, const AudioStreamFormat& format, Callback callback)
    : input_(input), format_(format), callback_(std::move(callback)) {}

std::shared_ptr<AudioQueue> AudioQueue::newOutput(const AudioStreamFormat& format, Callback callback, int* error) {
  int e = fault("AudioQueue.newOutput", describe(format));
  // A missing callback is refused here because onCycle() calls it without a check.
  if (!e && (!format.usable() || !callback)) e = kAudioErrFormatNotSupported;
  if (error) *error = e;
  if (e) return nullptr;
  return std::shared_ptr<AudioQueue>(new AudioQueue(false, format, std::move(callback)));
}

std::shared_ptr<AudioQueue> AudioQueue::newInput(const AudioStreamFormat& format, Callback callback, int* error) {
  int e = fault("AudioQueue.newInput", describe(format));
  if (!e && (!format.usable() || !callback)) e = kAudioErrFormatNotSupported;
  if (error) *error = e;
  if (e) return nullptr;
  return std::shared_ptr<AudioQueue>(new AudioQueue(true, format, std::move(callback)));
}

AudioQueue::~AudioQueue() { AudioDevice::shared().removeClient(this); }

int AudioQueue::allocateBuffer(std::uint32_t bytes, Buffer** buffer) {
  if (int e = fault("AudioQueue.allocateBuffer", std::to_string(bytes))) return e;
  // The largest buffer is 1 << 24 bytes, or 16 MiB. The queue owns the buffer, and the pointer
  // handed out lasts until freeBuffer() or dispose().
  if (!buffer || bytes == 0 || bytes > (1u << 24)) return kAudioErrParam;
  std::lock_guard lock(mutex_);
  if (disposed_) return kAudioErrParam;
  auto b = std::make_unique<Buffer>();
  b->data.assign(bytes, 0);
  b->capacity = bytes;
  *buffer = b.get();
  buffers_.push_back(std::move(b));
  return 0;
}

int AudioQueue::freeBuffer(Buffer* buffer) {
  std::lock_guard lock(mutex_);
  // The pointer leaves the play list before its buffer is destroyed, so that onCycle() finds no
  // dangling entry.
  enqueued_.erase(std::remove(enqueued_.begin(), enqueued_.end(), buffer), enqueued_.end());
  for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
    if (it->get() == buffer) {
      buffers_.erase(it);
      return 0;
    }
  }
  return kAudioErrParam;
}

int AudioQueue::enqueueBuffer(Buffer* buffer) {
  if (int e = MediaFaults::take("AudioQueue.enqueueBuffer")) return e;
  std::lock_guard lock(mutex_);
  if (disposed_ || !buffer) return kAudioErrParam;
  bool owned = false;
  for (auto& b : buffers_) owned |= b.get() == buffer;
  // Output reads up to byteSize, which the client fills in, so it may not exceed the allocation.
  if (!owned || buffer->byteSize > buffer->capacity) return kAudioErrParam;
  // Recording appends at byteSize, so a reused buffer must start empty.
  if (input_) buffer->byteSize = 0;
  enqueued_.push_back(buffer);
  return 0;
}

int AudioQueue::start() {
  if (int e = fault(input_ ? "AudioQueue.startInput" : "AudioQueue.startOutput")) return e;
  {
    std::lock_guard lock(mutex_);
    if (disposed_) return kAudioErrParam;
  }
  running_ = true;
  AudioDevice::shared().addClient(this);
  return 0;
}

int AudioQueue::pause() {
  MediaJournal::record("AudioQueue.pause");
  // The queued buffers, the read offset and the converter are kept, so start() continues where
  // playback left off.
  AudioDevice::shared().removeClient(this);
  running_ = false;
  return 0;
}

int AudioQueue::stop() {
  MediaJournal::record("AudioQueue.stop");
  AudioDevice::shared().removeClient(this);
  running_ = false;
  std::lock_guard lock(mutex_);
  // Queued buffers are dropped without a callback, but they stay allocated and can be enqueued
  // again.
  enqueued_.clear();
  headOffset_ = 0;
  hwFrames_.clear();
  return 0;
}

int AudioQueue::dispose() {
  // Stopping first takes the queue off the device before its buffers are destroyed. It must come
  // before the lock below, which stop() takes itself.
  stop();
  MediaJournal::record("AudioQueue.dispose");
  std::lock_guard lock(mutex_);
  disposed_ = true;
  buffers_.clear();
  return 0;
}

int AudioQueue::setVolume(double volume) {
  std::lock_guard lock(mutex_);
  volume_ = std::clamp(volume, 0.0, 1.0);
  return 0;
}

int AudioQueue::getStreamDescription(AudioStreamFormat* format) const {
  if (int e = fault("AudioQueue.getStreamDescription")) return e;
  if (!format) return kAudioErrParam;
  *format = format_;
  return 0;
}

void AudioQueue::onCycle(const float*, const float* micWithEcho, float* out, std::size_t frames,
                         const AudioStreamFormat& hardware) {
  std::vector<Buffer*> done;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || disposed_) return;
    // The converter outlives the cycle because it holds the fractional position; it is rebuilt
    // only when the hardware rate changes. Channels are folded on its input side, so it runs with
    // the channel count of its destination.
    if (!converter_ || convertedFor_ != hardware.sampleRate) {
      converter_ = input_ ? std::make_unique<RateConverter>(hardware.sampleRate, format_.sampleRate, format_.channels)
                          : std::make_unique<RateConverter>(format_.sampleRate, hardware.sampleRate, hardware.channels);
      convertedFor_ = hardware.sampleRate;
    }
    const std::uint32_t bpf = format_.bytesPerFrame();
    if (input_) {
      hwFrames_.insert(hwFrames_.end(), micWithEcho, micWithEcho + frames * hardware.channels);
      frame_.resize(hardware.channels);
      produced_.resize(format_.channels);
      auto next = [&](float* f) {
        if (hwFrames_.size() < hardware.channels) return false;
        for (std::uint32_t c = 0; c < hardware.channels; ++c) {
          frame_[c] = hwFrames_.front();
          hwFrames_.pop_front();
        }
        // hardware channels to the queue's
        for (std::uint32_t c = 0; c < format_.channels; ++c)
          f[c] = hardware.channels == format_.channels ? frame_[c]
                 : hardware.channels == 1              ? frame_[0]
                                                       : (frame_[0] + frame_[1]) * 0.5f;
        return true;
      };
      // Frames are made one at a time so that a buffer can fill up in mid-cycle and the next one
      // carry on. Hardware frames not yet used wait in hwFrames_.
      while (!enqueued_.empty()) {
        Buffer* b = enqueued_.front();
        if (!converter_->produce(produced_.data(), 1, next)) break;
        floatToPcm(produced_.data(), format_.channels, 1, format_, b->data.data() + b->byteSize);
        b->byteSize += bpf;
        // A buffer is full when one more frame would not fit: with 2-byte frames and a capacity of
        // 1001, it is handed over at 1000 bytes.
        if (b->byteSize + bpf > b->capacity) {
          enqueued_.pop_front();
          done.push_back(b);
        }
      }
      if (enqueued_.empty()) hwFrames_.clear();  // no buffer to fill: the audio is lost
    } else {
      frame_.resize(format_.channels);
      auto next = [&](float* f) {
        while (!enqueued_.empty()) {
          Buffer* b = enqueued_.front();
          // A tail shorter than one frame is skipped. A buffer is finished only when a further
          // frame is asked for: with equal rates and 480-frame cycles, 960 bytes of 16-bit mono
          // play in one cycle and are returned in the next.
          if (headOffset_ + bpf <= b->byteSize) {
            pcmToFloat(format_, b->data.data() + headOffset_, 1, frame_.data(), format_.channels);
            headOffset_ += bpf;
            for (std::uint32_t c = 0; c < hardware.channels; ++c)
              f[c] = format_.channels == hardware.channels ? frame_[c]
                     : format_.channels == 1               ? frame_[0]
                                                           : (frame_[0] + frame_[1]) * 0.5f;
            return true;
          }
          enqueued_.pop_front();
          headOffset_ = 0;
          done.push_back(b);
        }
        return false;
      };
      // Frames the converter cannot supply stay zero, so an underrun is heard as silence.
      produced_.assign(frames * hardware.channels, 0.0f);
      converter_->produce(produced_.data(), frames, next);
      for (std::size_t i = 0; i < produced_.size(); ++i) out[i] += static_cast<float>(volume_) * produced_[i];
    }
  }
  // Running after the lock is released lets the callback refill and enqueue the same buffer at
  // once.
  for (Buffer* b : done) callback_(*this, b);
}

}  // namespace plat
