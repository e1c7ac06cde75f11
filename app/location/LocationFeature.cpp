/*
 * Keeps the controller's coordinates current and turns the first position of the process into a
 * province and city. initLocationManager reads the settings and starts the updates;
 * didUpdateToLocation stores each position and lets one through to locationInfo. That sends the
 * request on the global queue and posts the bytes to the main loop, where applyAnswer stores the
 * place or offers a retry. The feature must be owned by a shared_ptr: the asynchronous steps hold
 * it weakly and drop their result when it is gone.
 */
#include "app/location/LocationFeature.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

#include "app/AppLog.h"
#include "app/CompletionBlocks.h"
#include "app/ConfigValue.h"
#include "app/MainViewController.h"
#include "app/NVLFunction.h"
#include "platform/core/dispatch.h"
#include "platform/core/main_loop.h"
#include "platform/device/device.h"
#include "platform/foundation/json.h"
#include "platform/net/url_connection.h"
#include "platform/ui/alert_view.h"

namespace {

constexpr const char* kTitle = "温馨提示";
constexpr const char* kOk = "确定";
constexpr const char* kCancel = "取消";
constexpr const char* kServicesOff = "您的设备不支持定位功能或定位功能关闭，将不能为您推荐最近的营业部。";
constexpr const char* kRetry = "网络异常，无法定位您可以选择重新连接来定位";
constexpr const char* kNoPosition = "无法获取当前的位置";
constexpr const char* kDenied = "请您在设置->隐私->定位服务选项中打开该应用的定位权限";
constexpr const char* kUnknown = "未知错误的发生";

// Shared by all LocationFeature objects, so a second feature in the same process sends no first
// request of its own.
std::atomic<bool> gGeocodedOnce{false};

// std::to_chars ignores the locale, so the decimal sign is a point everywhere. NaN and infinities,
// and values too long for the buffer, become "0.000000".
std::string fixed6(double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return "0.000000";
  return std::string(buf, r.ptr);
}

bool isZeroStatus(const Json::Value& status) {
  // A JSON false is not accepted as status 0.
  if (status.isBool()) return false;
  if (status.isIntegral()) return status.asLargestInt() == 0;
  if (status.isDouble()) return status.asDouble() == 0;
  if (status.isString()) {
    const std::string& s = status.asString();
    if (s.empty() || s.size() > 20) return false;
    long long v = 0;
    const char* b = s.data();
    // std::from_chars takes no leading plus, so it is skipped by hand. The whole text must be used
    // up: "0" and "+0" pass, "0x" stops at the x and fails.
    if (*b == '+') ++b;
    auto r = std::from_chars(b, s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && v == 0;
  }
  return false;
}

// Returns null for a missing key and adds nothing. Callers check isObject first, as find is meant
// for objects.
const Json::Value* member(const Json::Value& object, std::string_view key) {
  return object.find(key.data(), key.data() + key.size());
}

void showAlert(const std::string& message) {
  auto alert = std::make_shared<plat::AlertView>(std::string(kTitle), message, nullptr, std::string(kOk));
  alert->show();
}

}  // namespace

// The controller's location manager as the bridge sees it.
class LocationManagerHandle : public LocationManager {
 public:
  void startUpdatingLocation() override { manager.startUpdatingLocation(); }
  void stopUpdatingLocation() override { manager.stopUpdatingLocation(); }
  // One manager with two users: the feature sets it up directly, the controller starts and stops
  // it through the two overrides.
  plat::LocationManager manager;
};

std::optional<GeocodedPlace> parseGeocoderAnswer(std::string_view body) {
  // Checked before parsing, so an oversized text costs no parsing work.
  if (body.size() > kGeocoderMaxAnswer) return std::nullopt;
  std::optional<Json::Value> root = plat::parseJson(body);
  if (!root || !root->isObject()) return std::nullopt;
  const Json::Value* status = member(*root, "status");
  if (!status || !isZeroStatus(*status)) return std::nullopt;
  const Json::Value* result = member(*root, "result");
  if (!result || !result->isObject()) return std::nullopt;
  const Json::Value* component = member(*result, "addressComponent");
  if (!component || !component->isObject()) return std::nullopt;
  const Json::Value* province = member(*component, "province");
  const Json::Value* city = member(*component, "city");
  if (!province || !city || !province->isString() || !city->isString()) return std::nullopt;
  return GeocodedPlace{province->asString(), city->asString()};
}

std::string geocoderRequestURL(const std::string& endpoint, const std::string& key, double latitude,
                               double longitude) {
  std::string url = endpoint;
  url += endpoint.find('?') == std::string::npos ? '?' : '&';
  url += "ak=" + key + "&location=" + fixed6(latitude) + "," + fixed6(longitude) + "&output=json&pois=0";
  return url;
}

LocationFeature::LocationFeature() = default;

LocationFeature::~LocationFeature() {
  // The controller may still hold the handle, so the manager can outlive this object; its delegate
  // must not keep pointing here.
  if (handle_) {
    handle_->manager.stopUpdatingLocation();
    handle_->manager.setDelegate(nullptr);
  }
}

void LocationFeature::resetOnceGuardForTesting() { gGeocodedOnce.store(false); }

void LocationFeature::startLocation(MainViewController& vc) { initLocationManager(vc); }

// A repeated call rereads the settings but keeps the existing manager. With location services off
// it returns before making one, so a later call can still do so.
void LocationFeature::initLocationManager(MainViewController& vc) {
  // Not owned: the controller has to stay alive while positions, answers or retry taps can arrive.
  vc_ = &vc;
  plat::PlistValue config = NVLFunction::readConfig();
  endpoint_ = configText(config, "geocoderUrl").value_or(kGeocoderDefaultURL);
  key_ = configText(config, "geocoderKey").value_or(kGeocoderDefaultKey);
  // An empty endpoint falls back to the default, whereas an empty key is kept.
  if (endpoint_.empty()) endpoint_ = kGeocoderDefaultURL;

  if (!plat::LocationManager::locationServicesEnabled()) {
    showAlert(kServicesOff);
    return;
  }
  if (handle_) return;  // made once
  handle_ = std::make_shared<LocationManagerHandle>();
  plat::LocationManager& m = handle_->manager;
  // Set before the updates start, so that the first position has a receiver.
  m.setDelegate(this);
  if (plat::Device::userInterfaceIdiom() == plat::UserInterfaceIdiom::Phone &&
      plat::Device::systemVersionValue() >= 8.0) {
    m.requestWhenInUseAuthorization();
    m.requestAlwaysAuthorization();
  }
  m.setDesiredAccuracy(plat::kLocationAccuracyBest);
  m.setDistanceFilter(10);
  m.startUpdatingLocation();
  vc.locationManager = handle_;
}

plat::LocationManager* LocationFeature::manager() const { return handle_ ? &handle_->manager : nullptr; }

std::string LocationFeature::requestURL() const {
  return geocoderRequestURL(endpoint_, key_, vc_ ? vc_->latitudeValue : 0, vc_ ? vc_->longitudeValue : 0);
}

void LocationFeature::didUpdateToLocation(plat::LocationManager&, const plat::Location& newLocation,
                                          const plat::Location&) {
  if (!vc_) return;
  vc_->longitudeValue = newLocation.longitude;
  vc_->latitudeValue = newLocation.latitude;
  // exchange tests and closes the guard in one step. The coordinates are stored before it, because
  // later positions must still move them and requestURL reads them. The guard stays closed even if
  // the request fails; then only the retry button sends again.
  if (gGeocodedOnce.exchange(true)) return;
  locationInfo(requestURL());
}

void LocationFeature::didFailWithError(plat::LocationManager& manager, const plat::LocationError& error) {
  // Updates stay off after any error until something starts the manager again.
  manager.stopUpdatingLocation();
  const char* message = error.code == plat::locerr::LocationUnknown ? kNoPosition
                        : error.code == plat::locerr::Denied        ? kDenied
                                                                    : kUnknown;
  showAlert(message);
}

// Does not look at the once guard, which is what lets a retry through.
void LocationFeature::locationInfo(const std::string& url) {
  ++requestsSent_;
  std::weak_ptr<LocationFeature> weak = weak_from_this();
  // The request blocks, so it runs off the main thread. The weak pointer is locked only on the
  // main loop, so the feature's fields are not touched from the worker.
  plat::DispatchQueue::global().async([weak, url] {
    plat::URLRequest request(url, plat::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 10);
    plat::SyncResult result = plat::sendSynchronousRequest(request);
    std::optional<std::string> bytes;
    // Stays empty on an error, which lets applyAnswer tell a failed request from an empty answer.
    if (!result.error) bytes = std::move(result.data);
    plat::MainLoop::main().post([weak, bytes = std::move(bytes)] {
      if (auto self = weak.lock()) self->applyAnswer(bytes);
    });
  });
}

void LocationFeature::applyAnswer(const std::optional<std::string>& bytes) {
  // Counted before the early returns, so ignored answers and failures count too.
  ++answersHandled_;
  if (!vc_) return;
  if (bytes) {
    if (bytes->size() > kGeocoderMaxAnswer) {
      appLog("location: geocoding answer too large, ignored");
      return;
    }
    std::optional<GeocodedPlace> place = parseGeocoderAnswer(*bytes);
    // A malformed answer is only logged and the previous province and city stay; the alert is kept
    // for failed requests.
    if (!place) {
      appLog("location: geocoding answer ignored");
      return;
    }
    vc_->province = place->province;
    vc_->city = place->city;
    return;
  }
  appLog("location: geocoding request failed");
  auto alert = std::make_shared<plat::AlertView>(std::string(kTitle), std::string(kRetry), nullptr,
                                                 std::string(kOk), std::vector<std::string>{kCancel});
  std::weak_ptr<LocationFeature> weak = weak_from_this();
  // Index 0 is kOk and retries, kCancel does nothing. The URL is built at the tap, so it carries
  // the position of that moment.
  showCompleteAlertView(alert, [weak](int index) {
    auto self = weak.lock();
    if (!self || index != 0) return;
    self->locationInfo(self->requestURL());
  });
}
