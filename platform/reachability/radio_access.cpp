/*
 * Holds one process-wide optional technology that a static getter and setter copy in and out under
 * a mutex, and turns enumerators into their names.
 */
#include "platform/reachability/radio_access.h"

#include <mutex>

namespace plat {
namespace {
// Allocated once and not freed, so it still works for code that runs during exit.
std::mutex& radioMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
// Gives out a reference without locking, so callers must hold radioMutex() while they use it.
std::optional<RadioAccessTechnology>& radio() {
  static std::optional<RadioAccessTechnology>* r = new std::optional<RadioAccessTechnology>();
  return *r;
}
}  // namespace

std::optional<RadioAccessTechnology> TelephonyNetworkInfo::currentRadioAccessTechnology() {
  std::lock_guard lock(radioMutex());
  return radio();
}

void TelephonyNetworkInfo::setCurrentRadioAccessTechnology(
    std::optional<RadioAccessTechnology> technology) {
  std::lock_guard lock(radioMutex());
  radio() = technology;
}

std::string radioAccessTechnologyName(RadioAccessTechnology t) {
  switch (t) {
    case RadioAccessTechnology::GPRS: return "GPRS";
    case RadioAccessTechnology::Edge: return "Edge";
    case RadioAccessTechnology::WCDMA: return "WCDMA";
    case RadioAccessTechnology::HSDPA: return "HSDPA";
    case RadioAccessTechnology::HSUPA: return "HSUPA";
    case RadioAccessTechnology::CDMA1x: return "CDMA1x";
    case RadioAccessTechnology::CDMAEVDORev0: return "CDMAEVDORev0";
    case RadioAccessTechnology::CDMAEVDORevA: return "CDMAEVDORevA";
    case RadioAccessTechnology::CDMAEVDORevB: return "CDMAEVDORevB";
    case RadioAccessTechnology::eHRPD: return "eHRPD";
    case RadioAccessTechnology::LTE: return "LTE";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "unknown";
}

}  // namespace plat
