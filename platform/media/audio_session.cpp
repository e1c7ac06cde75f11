/*
 * Holds the session's settings behind one mutex and derives the output route from them on request.
 * The setters that can fail journal the call first, then ask for an injected fault, and change
 * state only when there is none. Route listeners are called after the mutex is released, since it
 * is not recursive and a listener may query the session.
 */
#include "platform/media/audio_session.h"

#include <vector>

#include "platform/media/audio_device.h"
#include "platform/media/media_journal.h"

namespace plat {

AudioSession& AudioSession::shared() {
  // The object is never deleted, so it stays usable while other statics are destroyed at exit.
  static AudioSession* s = new AudioSession;
  return *s;
}

int AudioSession::initialize(std::function<void(bool)>) {
  MediaJournal::record("AudioSession.initialize");
  if (int e = MediaFaults::take("AudioSession.initialize")) return e;
  std::lock_guard lock(mutex_);
  initialized_ = true;
  return 0;
}

int AudioSession::setActive(bool active) {
  MediaJournal::record(std::string("AudioSession.setActive ") + (active ? "1" : "0"));
  if (int e = MediaFaults::take("AudioSession.setActive")) return e;
  std::lock_guard lock(mutex_);
  active_ = active;
  return 0;
}

int AudioSession::setCategory(Category category, std::uint32_t options) {
  MediaJournal::record("AudioSession.setCategory " + std::to_string(static_cast<int>(category)) + " " +
                       std::to_string(options));
  if (int e = MediaFaults::take("AudioSession.setCategory")) return e;
  std::lock_guard lock(mutex_);
  category_ = category;
  options_ = options;
  // The override belongs to the previous category, so a caller that still wants the speaker must
  // set it again afterwards.
  override_ = PortOverride::None;
  return 0;
}

int AudioSession::overrideOutputAudioPort(PortOverride port) {
  MediaJournal::record(std::string("AudioSession.overrideOutputAudioPort ") +
                       (port == PortOverride::Speaker ? "spkr" : "none"));
  if (int e = MediaFaults::take("AudioSession.overrideOutputAudioPort")) return e;
  {
    std::lock_guard lock(mutex_);
    override_ = port;
  }
  // notify() takes mutex_ itself, so the block above has to release it first.
  notify(kReasonOverride);
  return 0;
}

int AudioSession::setPreferredSampleRate(double rate) {
  MediaJournal::record("AudioSession.setPreferredSampleRate " + std::to_string(static_cast<int>(rate)));
  if (int e = MediaFaults::take("AudioSession.setPreferredSampleRate")) return e;
  AudioDevice::shared().requestPreferredRate(rate);
  return 0;
}

double AudioSession::currentHardwareSampleRate() const { return AudioDevice::shared().hardwareFormat().sampleRate; }

AudioSession::Category AudioSession::category() const {
  std::lock_guard lock(mutex_);
  return category_;
}
std::uint32_t AudioSession::categoryOptions() const {
  std::lock_guard lock(mutex_);
  return options_;
}
AudioSession::PortOverride AudioSession::portOverride() const {
  std::lock_guard lock(mutex_);
  return override_;
}
bool AudioSession::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}
bool AudioSession::headsetPlugged() const {
  std::lock_guard lock(mutex_);
  return headset_;
}

std::string AudioSession::currentRoute() const {
  std::lock_guard lock(mutex_);
  // The order is the priority: a headset beats the speaker override, which beats the category.
  // PlayAndRecord with options 0 gives "Receiver", with options 8 "Speaker", and with a headset
  // plugged "Headphones" in both cases.
  if (headset_) return "Headphones";
  if (override_ == PortOverride::Speaker) return "Speaker";
  if (category_ == Category::PlayAndRecord)
    return (options_ & kOptionDefaultToSpeaker) ? "Speaker" : "Receiver";
  return "Speaker";
}

int AudioSession::addRouteChangeListener(std::function<void(int)> listener) {
  MediaJournal::record("AudioSession.addRouteChangeListener");
  std::lock_guard lock(mutex_);
  const int id = nextListener_++;
  listeners_[id] = std::move(listener);
  return id;
}

void AudioSession::removeRouteChangeListener(int id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void AudioSession::notify(int reason) {
  // Working on a copy lets a listener add or remove listeners during the round. One removed
  // meanwhile by another listener is still called this time. The map is ordered by id, so calls
  // follow the order of registration.
  std::vector<std::function<void(int)>> copy;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, l] : listeners_) copy.push_back(l);
  }
  for (auto& l : copy) l(reason);
}

void AudioSession::plugHeadset() {
  {
    std::lock_guard lock(mutex_);
    headset_ = true;
  }
  notify(kReasonNewDeviceAvailable);
}

void AudioSession::unplugHeadset() {
  {
    std::lock_guard lock(mutex_);
    headset_ = false;
  }
  notify(kReasonOldDeviceUnavailable);
}

void AudioSession::reset() {
  std::lock_guard lock(mutex_);
  category_ = Category::SoloAmbient;
  options_ = 0;
  override_ = PortOverride::None;
  active_ = initialized_ = headset_ = false;
  // nextListener_ is left alone, so an id from before the reset cannot later remove a newer
  // listener.
  listeners_.clear();
}

}  // namespace plat
