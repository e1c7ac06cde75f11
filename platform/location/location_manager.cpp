/*
 * Positions and errors injected on one thread become tasks on the main loop, which call the
 * delegates of the managers that are updating when the task runs. A process-wide registry links
 * the two sides: a constructor enters the manager's state and the destructor takes it out, so a
 * later task can tell whether a state pointer still stands for a live manager. The registry's
 * mutex guards that set, the updating flags and the request lists. It is released before a
 * delegate runs, so a delegate may call back into the managers.
 */
#include "platform/location/location_manager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include "platform/core/main_loop.h"

namespace plat {

struct LocationManager::State {
  LocationManager* owner = nullptr;
  // Fields below are touched on the main thread only, except `updating` and the
  // authorisation list, which are read under the registry's lock.
  LocationManagerDelegate* delegate = nullptr;
  std::vector<AuthorizationRequest> requests;
  double accuracy = kLocationAccuracyBest;
  double distanceFilter = kDistanceFilterNone;
  bool updating = false;
  bool hasLast = false;
  Location last;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::set<LocationManager::State*> live;
  std::atomic<bool> servicesEnabled{true};
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives posts made during process exit
  return *r;
}

// Compares the pointer without following it, so it may be given a state that is already deleted.
// It takes the lock itself and must not be called with the mutex held, since std::mutex is not
// recursive.
bool alive(LocationManager::State* s) {
  std::lock_guard lock(registry().mutex);
  return registry().live.count(s) != 0;
}

}  // namespace

// Haversine formula on a sphere: for two points 0.0002 degrees of latitude apart it gives 6371000
// * 0.0002 * pi / 180, about 22.2 m.
double distanceBetween(const Location& a, const Location& b) {
  constexpr double kEarthRadius = 6371000.0;
  constexpr double kRad = M_PI / 180.0;
  double dLat = (b.latitude - a.latitude) * kRad;
  double dLon = (b.longitude - a.longitude) * kRad;
  double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
             std::cos(a.latitude * kRad) * std::cos(b.latitude * kRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
  // Rounding can lift h just above 1 for opposite points, and asin would then return NaN.
  return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(h)));
}

LocationManager::LocationManager() : state_(new State) {
  state_->owner = this;
  std::lock_guard lock(registry().mutex);
  registry().live.insert(state_);
}

LocationManager::~LocationManager() {
  {
    std::lock_guard lock(registry().mutex);
    // The state leaves the set before it is deleted, so a task cannot find a freed pointer there.
    registry().live.erase(state_);
  }
  delete state_;
}

bool LocationManager::locationServicesEnabled() { return registry().servicesEnabled.load(); }
void LocationManager::setLocationServicesEnabled(bool enabled) { registry().servicesEnabled.store(enabled); }

void LocationManager::setDelegate(LocationManagerDelegate* delegate) { state_->delegate = delegate; }
LocationManagerDelegate* LocationManager::delegate() const { return state_->delegate; }

void LocationManager::requestWhenInUseAuthorization() {
  std::lock_guard lock(registry().mutex);
  state_->requests.push_back(AuthorizationRequest::WhenInUse);
}
void LocationManager::requestAlwaysAuthorization() {
  std::lock_guard lock(registry().mutex);
  state_->requests.push_back(AuthorizationRequest::Always);
}
std::vector<AuthorizationRequest> LocationManager::authorizationRequests() const {
  std::lock_guard lock(registry().mutex);
  return state_->requests;
}

double LocationManager::desiredAccuracy() const { return state_->accuracy; }
void LocationManager::setDesiredAccuracy(double metres) { state_->accuracy = metres; }
double LocationManager::distanceFilter() const { return state_->distanceFilter; }
void LocationManager::setDistanceFilter(double metres) { state_->distanceFilter = metres; }

void LocationManager::startUpdatingLocation() {
  std::lock_guard lock(registry().mutex);
  state_->updating = true;
}
void LocationManager::stopUpdatingLocation() {
  std::lock_guard lock(registry().mutex);
  state_->updating = false;
}
bool LocationManager::isUpdating() const {
  std::lock_guard lock(registry().mutex);
  return state_->updating;
}

Location LocationManager::location() const { return state_->last; }

std::size_t LocationManager::liveManagers() {
  std::lock_guard lock(registry().mutex);
  return registry().live.size();
}

void LocationManager::inject(double latitude, double longitude) {
  // Bad coordinates are dropped silently on the calling thread; exactly 90 and 180 still pass.
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90 ||
      std::fabs(longitude) > 180)
    return;
  MainLoop::main().post([latitude, longitude] {
    // Works on a copy of the set, because a delegate may create or destroy managers, which takes
    // the mutex and changes the set.
    std::vector<State*> targets;
    {
      std::lock_guard lock(registry().mutex);
      for (State* s : registry().live)
        if (s->updating) targets.push_back(s);
    }
    Location now{latitude, longitude};
    for (State* s : targets) {
      // A delegate call may destroy another manager or stop this one.
      if (!alive(s)) continue;
      {
        std::lock_guard lock(registry().mutex);
        if (!s->updating) continue;
      }
      // The first position passes whatever the filter. Distance is taken from the last reported
      // position, so small steps add up: with a filter of 10, a move of 6 m is dropped and the
      // next 6 m in the same direction is reported.
      if (s->hasLast && s->distanceFilter > 0 && distanceBetween(s->last, now) < s->distanceFilter) continue;
      Location old = s->last;
      // Stored before the delegate runs, so location() called from inside it already gives the new
      // position.
      s->last = now;
      s->hasLast = true;
      if (s->delegate) s->delegate->didUpdateToLocation(*s->owner, now, old);
    }
  });
}

void LocationManager::injectError(int code) {
  MainLoop::main().post([code] {
    std::vector<State*> targets;
    {
      std::lock_guard lock(registry().mutex);
      for (State* s : registry().live)
        if (s->updating) targets.push_back(s);
    }
    for (State* s : targets) {
      if (!alive(s)) continue;
      // Errors skip the distance filter and leave the last position as it was.
      if (s->delegate) s->delegate->didFailWithError(*s->owner, LocationError{code, kLocationErrorDomain});
    }
  });
}

}  // namespace plat
