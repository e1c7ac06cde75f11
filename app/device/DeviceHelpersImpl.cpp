/*
 * Answers the bridge's questions about the device and passes cipher and clipboard calls on. The
 * network kind takes two steps: a blocking request to the start page, then networkKind, which
 * works on its arguments alone. getNetInfo sends no such request; it asks a reachability checker
 * for the page's host, which stays in hostReach_ until the next call replaces it.
 */
#include "app/device/DeviceHelpersImpl.h"

#include <algorithm>
#include <cctype>

#include "app/AppLog.h"
#include "app/MainViewController.h"
#include "app/device/TextCipher.h"
#include "platform/device/device.h"
#include "platform/net/url_connection.h"
#include "platform/net/url_request.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/reachability/reachability.h"
#include "platform/reachability/vendor_identifier.h"
#include "platform/security/keychain.h"

namespace {
constexpr const char* kNone = "NONECONNECTED";
}

DeviceHelpersImpl::DeviceHelpersImpl() = default;
DeviceHelpersImpl::~DeviceHelpersImpl() = default;

std::string DeviceHelpersImpl::deviceId() {
  std::optional<std::string> stored = plat::Keychain::readString(kIdService, kIdAccount);
  // An unreadable item and an empty one both lead to a new id. A stored id loses its dashes only
  // in the answer; the item and its letter case stay as they are.
  if (stored && !stored->empty()) {
    std::string id = *stored;
    std::erase(id, '-');
    return id;
  }
  std::string id = plat::VendorIdentifier::identifierForVendor();
  std::erase(id, '-');
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A failed store is only logged: the caller still gets the id, and a later call that finds no
  // item derives it again.
  if (!plat::Keychain::writeString(kIdService, kIdAccount, id)) {
    appLog("device id: the keychain item could not be stored");
  }
  return id;
}

std::string DeviceHelpersImpl::getDeviceId(MainViewController&) { return deviceId(); }

std::string DeviceHelpersImpl::networkKind(std::optional<std::uint32_t> flags, double systemVersion,
                                           std::optional<plat::RadioAccessTechnology> radio) {
  namespace r = plat::reach;
  if (!flags) return kNone;
  std::uint32_t f = *flags;
  // Later rules overwrite earlier ones, so their order matters. On version 8.0, Reachable | IsWWAN
  // first gives "wifi", and an LTE radio then turns it into "4G".
  std::string kind = kNone;
  if (!(f & r::ConnectionRequired)) kind = "wifi";
  if ((f & (r::ConnectionOnTraffic | r::ConnectionOnDemand)) && !(f & r::InterventionRequired)) kind = "wifi";
  if (f & r::IsWWAN) {
    if (systemVersion >= 7.0) {
      // With no radio technology known, the kind found by the rules above stays.
      if (radio) {
        using T = plat::RadioAccessTechnology;
        if (*radio == T::LTE) kind = "4G";
        else if (*radio == T::Edge || *radio == T::GPRS) kind = "2G";
        else kind = "3G";
      }
    } else if ((f & r::TransientConnection) && (f & r::Reachable)) {
      // Below 7.0 the radio argument is not used; whether a connection must first be made decides
      // between the two.
      kind = (f & r::ConnectionRequired) ? "2G" : "3G";
    }
  }
  return kind;
}

std::string DeviceHelpersImpl::getNetWorkType(MainViewController& vc) {
  if (!vc.webServerUrl || vc.webServerUrl->empty()) return kNone;
  // The local cache is bypassed because a cached page would pass for an answer while offline. The
  // calling thread waits for the result.
  plat::URLRequest probe(*vc.webServerUrl, plat::URLRequestCachePolicy::ReloadIgnoringLocalCacheData,
                         kProbeTimeout);
  plat::SyncResult answer = plat::sendSynchronousRequest(probe);
  if (!answer.response) return kNone;  // any HTTP status counts as an answer
  auto check = plat::Reachability::reachabilityForInternetConnection();
  return networkKind(check->flags(), plat::Device::systemVersionValue(),
                     plat::TelephonyNetworkInfo::currentRadioAccessTechnology());
}

DeviceHelpers::NetInfo DeviceHelpersImpl::getNetInfo(MainViewController& vc) {
  // Stays empty when there is no address or it cannot be parsed; the checker is then made for an
  // empty name.
  std::string host;
  if (vc.webServerUrl) {
    if (auto parts = plat::parseURL(*vc.webServerUrl)) host = parts->host;
  }
  // Stopping the old checker before it is replaced keeps repeated calls from leaving earlier
  // notifiers running.
  if (hostReach_) hostReach_->stopNotifier();
  hostReach_ = plat::Reachability::reachabilityWithHostName(host);
  hostReach_->startNotifier();
  switch (hostReach_->currentReachabilityStatus()) {
    case plat::NetworkStatus::ReachableViaWWAN: return NetInfo{"1", std::string("3G")};
    case plat::NetworkStatus::ReachableViaWiFi: return NetInfo{"2", std::string("WIFI")};
    case plat::NetworkStatus::NotReachable: break;
  }
  return NetInfo{"0", std::nullopt};
}

std::string DeviceHelpersImpl::AESEncrypt(const std::string& text) { return TextCipher::AESEncrypt(text); }

std::optional<std::string> DeviceHelpersImpl::AESDecrypt(const std::string& text) {
  return TextCipher::AESDecrypt(text);
}

std::optional<std::string> DeviceHelpersImpl::clipboardText() { return plat::Pasteboard::general().string(); }

void DeviceHelpersImpl::copy(MainViewController& vc, const std::string& text) {
  plat::Pasteboard::general().setString(text);
  vc.show("复制成功", vc.view().get());
}
