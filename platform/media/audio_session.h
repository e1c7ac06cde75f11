// The audio session: category and options, the output override, the current route
// ("Speaker", "Receiver" or "Headphones"), route-change listeners and the preferred and
// current hardware sample rate. One per process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace plat {

class AudioSession {
 public:
  enum class Category { Ambient, SoloAmbient, Playback, Record, PlayAndRecord };
  enum class PortOverride { None, Speaker };
  // Category option: route to the loudspeaker by default.
  static constexpr std::uint32_t kOptionDefaultToSpeaker = 8;
  // Route-change reasons.
  static constexpr int kReasonNewDeviceAvailable = 1;
  static constexpr int kReasonOldDeviceUnavailable = 2;
  static constexpr int kReasonOverride = 4;

  static AudioSession& shared();

  // Each returns 0 or an injected failure code.
  int initialize(std::function<void(bool interrupted)> interruptionListener);
  int setActive(bool active);
  // A new category drops the output override.
  int setCategory(Category category, std::uint32_t options = 0);
  int overrideOutputAudioPort(PortOverride port);
  int setPreferredSampleRate(double rate);
  double currentHardwareSampleRate() const;

  Category category() const;
  std::uint32_t categoryOptions() const;
  PortOverride portOverride() const;
  bool active() const;
  std::string currentRoute() const;

  // Listeners hear the reason of each route change, on the thread that changed it.
  int addRouteChangeListener(std::function<void(int reason)> listener);
  void removeRouteChangeListener(int id);

  void plugHeadset();    // reason 1
  void unplugHeadset();  // reason 2
  bool headsetPlugged() const;

  void reset();

 private:
  void notify(int reason);
  mutable std::mutex mutex_;
  Category category_ = Category::SoloAmbient;
  std::uint32_t options_ = 0;
  PortOverride override_ = PortOverride::None;
  bool active_ = false;
  bool initialized_ = false;
  bool headset_ = false;
  int nextListener_ = 1;
  std::map<int, std::function<void(int)>> listeners_;
};

}  // namespace plat
