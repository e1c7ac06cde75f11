/*
 * Managers are fed through inject() and injectError(), and the tests check what a recording
 * delegate heard. Injection merely posts a task, so nothing reaches a delegate until the test
 * drains the main loop. The test's own thread must therefore be bound as the main thread first,
 * which the fixture does for its tests. Expectations on delivery come after a drain.
 */
#include "platform/location/location_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/core/main_loop.h"

using namespace std::chrono_literals;
using plat::LocationManager;

namespace {

// Entry i of `previous` is the old location that came with entry i of `updates`. `offMain` stays
// true once set, so one check at the end covers the whole run.
struct Recorder : plat::LocationManagerDelegate {
  std::vector<plat::Location> updates;
  std::vector<plat::Location> previous;
  std::vector<int> errors;
  bool offMain = false;
  void didUpdateToLocation(LocationManager&, const plat::Location& n, const plat::Location& o) override {
    if (!plat::MainLoop::main().isMainThread()) offMain = true;
    updates.push_back(n);
    previous.push_back(o);
  }
  void didFailWithError(LocationManager&, const plat::LocationError& e) override {
    if (!plat::MainLoop::main().isMainThread()) offMain = true;
    EXPECT_EQ(e.domain, plat::kLocationErrorDomain);
    errors.push_back(e.code);
  }
};

class LocationManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::MainLoop::main().bindToCurrentThread(); }
  // The flag is shared by the whole process, so a test that turns it off would otherwise affect
  // the ones after it.
  void TearDown() override { LocationManager::setLocationServicesEnabled(true); }
};

TEST_F(LocationManagerTest, SettingsAndAuthorisationRequestsAreKeptInOrder) {
  LocationManager m;
  EXPECT_EQ(m.desiredAccuracy(), plat::kLocationAccuracyBest);
  m.setDesiredAccuracy(100);
  m.setDistanceFilter(10);
  EXPECT_EQ(m.desiredAccuracy(), 100);
  EXPECT_EQ(m.distanceFilter(), 10);
  m.requestWhenInUseAuthorization();
  m.requestAlwaysAuthorization();
  m.requestWhenInUseAuthorization();
  EXPECT_EQ(m.authorizationRequests(),
            (std::vector<plat::AuthorizationRequest>{plat::AuthorizationRequest::WhenInUse,
                                                     plat::AuthorizationRequest::Always,
                                                     plat::AuthorizationRequest::WhenInUse}));
  EXPECT_TRUE(LocationManager::locationServicesEnabled());
  LocationManager::setLocationServicesEnabled(false);
  EXPECT_FALSE(LocationManager::locationServicesEnabled());
}

TEST_F(LocationManagerTest, OnlyUpdatingManagersHearInjectedPositionsOnTheMainThread) {
  Recorder ra, rb;
  LocationManager a, b;
  a.setDelegate(&ra);
  b.setDelegate(&rb);
  a.startUpdatingLocation();
  std::thread feeder([] { LocationManager::inject(31.2, 121.5); });
  // Joining before the drain makes sure that the post is already queued.
  feeder.join();
  plat::MainLoop::main().drain();
  ASSERT_EQ(ra.updates.size(), 1u);
  EXPECT_EQ(ra.updates[0].latitude, 31.2);
  EXPECT_EQ(ra.updates[0].longitude, 121.5);
  // Before a first report the old location is the default (0, 0).
  EXPECT_EQ(ra.previous[0].latitude, 0);
  EXPECT_TRUE(rb.updates.empty());
  EXPECT_FALSE(ra.offMain);

  a.stopUpdatingLocation();
  // Both tasks still run at the drain, but find no manager updating.
  LocationManager::inject(30, 120);
  LocationManager::injectError(plat::locerr::Denied);
  plat::MainLoop::main().drain();
  EXPECT_EQ(ra.updates.size(), 1u);
  EXPECT_TRUE(ra.errors.empty());

  b.startUpdatingLocation();
  LocationManager::injectError(plat::locerr::Network);
  LocationManager::inject(91, 0);     // out of range: dropped
  LocationManager::inject(0, 180.5);  // likewise
  plat::MainLoop::main().drain();
  EXPECT_EQ(rb.errors, std::vector<int>{plat::locerr::Network});
  EXPECT_TRUE(rb.updates.empty());
}

TEST_F(LocationManagerTest, TheDistanceFilterDropsNearbyUpdates) {
  Recorder r;
  LocationManager m;
  m.setDelegate(&r);
  m.setDistanceFilter(10);
  m.startUpdatingLocation();
  // Three tasks wait for one drain and run in order. The second position is under 10 m from the
  // first and is dropped without becoming the new reference, so the third is measured from 31.2
  // and passes.
  LocationManager::inject(31.2, 121.5);
  LocationManager::inject(31.20005, 121.5);  // about 5.6 m north
  LocationManager::inject(31.2002, 121.5);   // about 22 m north
  plat::MainLoop::main().drain();
  ASSERT_EQ(r.updates.size(), 2u);
  EXPECT_EQ(r.updates[1].latitude, 31.2002);
  EXPECT_EQ(r.previous[1].latitude, 31.2);
  EXPECT_EQ(m.location().latitude, 31.2002);
  EXPECT_NEAR(plat::distanceBetween({31.2, 121.5}, {31.2002, 121.5}), 22.2, 0.2);
}

TEST_F(LocationManagerTest, AManagerDestroyedBeforeThePostRunsHearsNothing) {
  Recorder r;
  {
    LocationManager m;
    m.setDelegate(&r);
    m.startUpdatingLocation();
    // Posted while the manager is alive and updating; the closing brace destroys it before the
    // drain.
    LocationManager::inject(1, 2);
  }
  plat::MainLoop::main().drain();
  EXPECT_TRUE(r.updates.empty());
  EXPECT_EQ(LocationManager::liveManagers(), 0u);
}

TEST(LocationManagerThreads, InjectionsFromThreadsWhileManagersComeAndGo) {
  // This test has no fixture, so it binds the main thread itself.
  plat::MainLoop::main().bindToCurrentThread();
  std::atomic<bool> stop{false};
  std::vector<std::thread> feeders;
  for (int t = 0; t < 3; ++t)
    feeders.emplace_back([&stop, t] {
      int i = 0;
      while (!stop.load()) {
        // Latitude is the thread's number, 0 to 2, and longitude runs from 0 to 0.99, so no
        // position is dropped as out of range.
        LocationManager::inject(t, (i++ % 100) * 0.01);
        if (i % 7 == 0) LocationManager::injectError(plat::locerr::LocationUnknown);
        std::this_thread::sleep_for(100us);
      }
    });
  Recorder r;
  // A manager lives for one drain while the feeders keep posting. How many updates arrive depends
  // on timing, so the number is not checked.
  for (int round = 0; round < 200; ++round) {
    auto m = std::make_unique<LocationManager>();
    m->setDelegate(&r);
    m->startUpdatingLocation();
    plat::MainLoop::main().drain();
    (void)m->isUpdating();
    (void)m->authorizationRequests();
  }
  stop.store(true);
  // With the feeders joined, no new post can follow the last drain.
  for (auto& f : feeders) f.join();
  plat::MainLoop::main().drain();
  EXPECT_FALSE(r.offMain);
  EXPECT_EQ(LocationManager::liveManagers(), 0u);
}

}  // namespace
