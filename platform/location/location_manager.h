// The location manager: the device's position reported to a delegate on the main thread.
// On Linux there is no receiver: positions and errors come from inject() and
// injectError(), called by tests or the demo from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct Location {
  double latitude = 0;   // degrees
  double longitude = 0;  // degrees
};

// Error codes of the location service.
namespace locerr {
inline constexpr int LocationUnknown = 0;
inline constexpr int Denied = 1;
inline constexpr int Network = 2;
}  // namespace locerr
inline constexpr const char* kLocationErrorDomain = "kCLErrorDomain";

struct LocationError {
  int code = 0;
  std::string domain = kLocationErrorDomain;
};

// The best accuracy the platform offers (metres; negative as on the phone).
inline constexpr double kLocationAccuracyBest = -1;
inline constexpr double kDistanceFilterNone = -1;

enum class AuthorizationRequest { WhenInUse, Always };

class LocationManager;

// Every call arrives on the main thread.
class LocationManagerDelegate {
 public:
  virtual ~LocationManagerDelegate() = default;
  virtual void didUpdateToLocation(LocationManager& manager, const Location& newLocation,
                                   const Location& oldLocation) = 0;
  virtual void didFailWithError(LocationManager& manager, const LocationError& error) = 0;
};

class LocationManager {
 public:
  LocationManager();
  ~LocationManager();
  LocationManager(const LocationManager&) = delete;
  LocationManager& operator=(const LocationManager&) = delete;

  // Whether location services are on for the device (on unless a test turns them off).
  static bool locationServicesEnabled();
  static void setLocationServicesEnabled(bool enabled);

  // The delegate must outlive the manager or be cleared first.
  void setDelegate(LocationManagerDelegate* delegate);
  LocationManagerDelegate* delegate() const;

  void requestWhenInUseAuthorization();
  void requestAlwaysAuthorization();
  // Every authorisation request, in order.
  std::vector<AuthorizationRequest> authorizationRequests() const;

  double desiredAccuracy() const;
  void setDesiredAccuracy(double metres);
  // Updates closer than this to the last one reported are not reported.
  double distanceFilter() const;
  void setDistanceFilter(double metres);

  void startUpdatingLocation();
  void stopUpdatingLocation();
  bool isUpdating() const;

  // The last position reported to the delegate, (0, 0) before the first.
  Location location() const;

  // Feeds every manager that is updating: the delegate hears of it on the main thread.
  static void inject(double latitude, double longitude);
  static void injectError(int code);
  // Managers alive now (tests).
  static std::size_t liveManagers();

  struct State;

 private:
  State* state_;
};

// Great-circle distance in metres.
double distanceBetween(const Location& a, const Location& b);

}  // namespace plat
