// The device helpers the bridge reaches: the device id kept in the keychain, the network
// kind (a probe of the start page, then the reachability flags of the default route and
// the radio technology), the network information of the start page's host, the text
// cipher and the general clipboard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/BridgeFeatures.h"
#include "platform/reachability/radio_access.h"

namespace plat {
class Reachability;
}

class DeviceHelpersImpl : public DeviceHelpers {
 public:
  // The keychain item that keeps the device id.
  static constexpr const char* kIdService = " ";
  static constexpr const char* kIdAccount = "uuid";
  // Upper bound of the network probe, in seconds.
  static constexpr double kProbeTimeout = 10.0;

  DeviceHelpersImpl();
  ~DeviceHelpersImpl() override;

  std::string getDeviceId(MainViewController& vc) override;
  std::string getNetWorkType(MainViewController& vc) override;
  NetInfo getNetInfo(MainViewController& vc) override;
  std::string AESEncrypt(const std::string& text) override;
  std::optional<std::string> AESDecrypt(const std::string& text) override;
  std::optional<std::string> clipboardText() override;
  void copy(MainViewController& vc, const std::string& text) override;

  // The device id without a controller (the keychain item, or a new one from the
  // vendor identifier).
  static std::string deviceId();
  // The network kind the flags of the default route give ("2G", "3G", "4G", "wifi" or
  // "NONECONNECTED"); no flags: "NONECONNECTED".
  static std::string networkKind(std::optional<std::uint32_t> flags, double systemVersion,
                                 std::optional<plat::RadioAccessTechnology> radio);
  // The checker getNetInfo made last (it keeps its change notifier running).
  const std::shared_ptr<plat::Reachability>& hostReachability() const { return hostReach_; }

 private:
  std::shared_ptr<plat::Reachability> hostReach_;
};
