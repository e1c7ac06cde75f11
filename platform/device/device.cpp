/*
 * Keeps one process-wide set of device facts behind static accessors. Getters return copies made
 * under a single mutex, so callers never hold a reference into the shared state. Orientation and
 * scale setters ignore values outside their range, and reset() puts the defaults back.
 */
#include "platform/device/device.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

namespace plat {
namespace {

// The initial values here are repeated in Device::reset(), so a changed default must be changed in
// both places.
struct DeviceState {
  std::mutex mutex;
  ScreenBounds bounds;
  std::string version = "7.0";
  std::string model = "iPhone";
  // Empty means that physicalMemory() asks the host.
  std::optional<std::uint64_t> memory;
  bool camera = true;
  bool idleTimerDisabled = false;
  UserInterfaceIdiom idiom = UserInterfaceIdiom::Phone;
  int orientation = 1;
  double scale = 2;
};

// A local static is built on first use, and the language makes that initialization thread-safe.
DeviceState& state() {
  static DeviceState s;
  return s;
}

std::uint64_t hostMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long size = sysconf(_SC_PAGE_SIZE);
  // sysconf() answers -1 on failure, which becomes 0 here. Both factors are widened before
  // multiplying: 4194304 pages of 4096 bytes give 17179869184.
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

}  // namespace

ScreenBounds Device::screenBounds() {
  std::lock_guard lock(state().mutex);
  return state().bounds;
}

void Device::setScreenBounds(ScreenBounds bounds) {
  std::lock_guard lock(state().mutex);
  state().bounds = bounds;
}

std::string Device::systemVersion() {
  std::lock_guard lock(state().mutex);
  return state().version;
}

double Device::systemVersionValue() {
  // Takes no lock of its own: systemVersion() locks the mutex, which is not recursive. Text that
  // does not start with a number yields 0.
  std::string v = systemVersion();
  // Reads "7.0.3" as 7.0 like a floating value of the text: stops at the second point.
  return std::strtod(v.c_str(), nullptr);
}

void Device::setSystemVersion(std::string version) {
  std::lock_guard lock(state().mutex);
  state().version = std::move(version);
}

std::uint64_t Device::physicalMemory() {
  std::lock_guard lock(state().mutex);
  // A stored 0 is still returned as 0, because the test is for presence and not for a nonzero
  // value.
  if (state().memory) return *state().memory;
  return hostMemory();
}

void Device::setPhysicalMemory(std::uint64_t bytes) {
  std::lock_guard lock(state().mutex);
  state().memory = bytes;
}

bool Device::hasCamera() {
  std::lock_guard lock(state().mutex);
  return state().camera;
}

void Device::setHasCamera(bool yes) {
  std::lock_guard lock(state().mutex);
  state().camera = yes;
}

bool Device::idleTimerDisabled() {
  std::lock_guard lock(state().mutex);
  return state().idleTimerDisabled;
}

void Device::setIdleTimerDisabled(bool disabled) {
  std::lock_guard lock(state().mutex);
  state().idleTimerDisabled = disabled;
}

int Device::statusBarOrientation() {
  std::lock_guard lock(state().mutex);
  return state().orientation;
}

void Device::setStatusBarOrientation(int orientation) {
  std::lock_guard lock(state().mutex);
  // A value such as 0 or 5 leaves the previous orientation in place.
  if (orientation >= 1 && orientation <= 4) state().orientation = orientation;
}

UserInterfaceIdiom Device::userInterfaceIdiom() {
  std::lock_guard lock(state().mutex);
  return state().idiom;
}

void Device::setUserInterfaceIdiom(UserInterfaceIdiom idiom) {
  std::lock_guard lock(state().mutex);
  state().idiom = idiom;
}

double Device::screenScale() {
  std::lock_guard lock(state().mutex);
  return state().scale;
}

void Device::setScreenScale(double scale) {
  std::lock_guard lock(state().mutex);
  // Accepts 4 but not 4.5 or 0. NaN fails the comparison too, so the old scale stays.
  if (scale > 0 && scale <= 4) state().scale = scale;
}

void Device::reset() {
  // Held across all the assignments, so no getter sees a half-finished reset. Fields are set one
  // by one because a mutex cannot be assigned.
  std::lock_guard lock(state().mutex);
  state().scale = 2;
  state().idiom = UserInterfaceIdiom::Phone;
  state().orientation = 1;
  state().bounds = ScreenBounds{};
  state().version = "7.0";
  state().model = "iPhone";
  state().memory.reset();
  state().camera = true;
  state().idleTimerDisabled = false;
}

}  // namespace plat

namespace plat {

std::string Device::model() {
  std::lock_guard lock(state().mutex);
  return state().model;
}

void Device::setModel(std::string model) {
  std::lock_guard lock(state().mutex);
  state().model = std::move(model);
}

}  // namespace plat
