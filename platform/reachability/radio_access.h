// The radio access technology of the mobile data connection. A Linux host has none;
// tests and the demo set one to play a phone on a mobile network.
#pragma once

#include <optional>
#include <string>

namespace plat {

enum class RadioAccessTechnology {
  GPRS,
  Edge,
  WCDMA,
  HSDPA,
  HSUPA,
  CDMA1x,
  CDMAEVDORev0,
  CDMAEVDORevA,
  CDMAEVDORevB,
  eHRPD,
  LTE,
};

class TelephonyNetworkInfo {
 public:
  // Nothing when the device is not on a mobile network (always, unless set).
  static std::optional<RadioAccessTechnology> currentRadioAccessTechnology();
  static void setCurrentRadioAccessTechnology(std::optional<RadioAccessTechnology> technology);
};

std::string radioAccessTechnologyName(RadioAccessTechnology technology);

}  // namespace plat
