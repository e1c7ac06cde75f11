// Location and nearby branch: the device's latest position in the main view controller
// and, once per run, the province and city the reverse-geocoding service gives for the
// first position. The page reads them with nearbyBranch.
//
// Settings: the kuvo-config keys "geocoderUrl" (the HTTPS endpoint) and "geocoderKey" (the
// access key), both optional.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/BridgeFeatures.h"
#include "platform/location/location_manager.h"

// Defaults of the two settings.
inline constexpr const char* kGeocoderDefaultURL = "https://localhost/geocoder/v2/";
inline constexpr const char* kGeocoderDefaultKey = "Hk4TpwLmcV9zqNeB2rXuYs7d";
// Answers larger than this are ignored.
inline constexpr std::size_t kGeocoderMaxAnswer = 64 * 1024;

// The province and city of a geocoding answer; nothing unless every level is an object,
// "status" is present and 0 (a number or a numeric text) and both values are texts.
struct GeocodedPlace {
  std::string province, city;
};
std::optional<GeocodedPlace> parseGeocoderAnswer(std::string_view body);

// The request URL: endpoint?ak=<key>&location=<lat>,<lon>&output=json&pois=0, the
// coordinates with six decimals whatever the process's locale.
std::string geocoderRequestURL(const std::string& endpoint, const std::string& key, double latitude,
                               double longitude);

class LocationFeature : public LocationService,
                        public plat::LocationManagerDelegate,
                        public std::enable_shared_from_this<LocationFeature> {
 public:
  LocationFeature();
  ~LocationFeature() override;

  // LocationService: initLocationManager.
  void startLocation(MainViewController& vc) override;
  void initLocationManager(MainViewController& vc);

  void didUpdateToLocation(plat::LocationManager& manager, const plat::Location& newLocation,
                           const plat::Location& oldLocation) override;
  void didFailWithError(plat::LocationManager& manager, const plat::LocationError& error) override;

  // Runs the request on the global queue and applies the answer on the main thread.
  void locationInfo(const std::string& url);
  // The request URL from the settings and the controller's current position.
  std::string requestURL() const;

  plat::LocationManager* manager() const;
  // Requests sent so far (tests).
  int requestsSent() const { return requestsSent_; }
  // Answers (or failures) handled on the main thread so far (tests).
  int answersHandled() const { return answersHandled_; }

  // Tests: the once-per-process guard of the first geocoding request opens again.
  static void resetOnceGuardForTesting();

 private:
  void applyAnswer(const std::optional<std::string>& bytes);

  MainViewController* vc_ = nullptr;
  std::shared_ptr<class LocationManagerHandle> handle_;
  std::string endpoint_, key_;
  int requestsSent_ = 0;
  int answersHandled_ = 0;
};
