/*
 * Checks the application's launch-to-quit path and the settable device facts. Both live in
 * process-wide state, so tests reset it before use and again at the end. The second reset also
 * drops delegates and handlers that point at the test's local variables.
 */
#include <gtest/gtest.h>

#include "platform/core/main_loop.h"
#include "platform/device/application.h"
#include "platform/device/device.h"

using namespace plat;

namespace {
// Logs delegate calls into a vector it does not own, which must outlive the delegate.
struct Recorder : ApplicationDelegate {
  std::vector<std::string>* events;
  explicit Recorder(std::vector<std::string>* e) : events(e) {}
  bool didFinishLaunching(Application&) override {
    events->push_back("launched");
    return true;
  }
  bool openURL(Application&, const std::string& url, const std::string&) override {
    events->push_back("open " + url);
    return true;
  }
  void willTerminate(Application&) override { events->push_back("terminate"); }
};
}  // namespace

TEST(Application, RunLaunchesHandsOverTheLaunchURLAndEndsOnQuit) {
  std::vector<std::string> events;
  Application& app = Application::shared();
  app.reset();
  app.setLaunchURL("kuvo://open?type=1");
  // Queued before run(), so it executes once the launch is over and the loop starts. quit(3) then
  // posts the actual stop behind it.
  MainLoop::main().post([&] {
    EXPECT_TRUE(MainLoop::main().isMainThread());
    app.quit(3);
  });
  int rc = app.run(std::make_unique<Recorder>(&events));
  EXPECT_EQ(rc, 3);
  EXPECT_EQ(events, (std::vector<std::string>{"launched", "open kuvo://open?type=1", "terminate"}));
  // The delegate stays installed after run() returns, so URLs are still delivered until reset().
  EXPECT_TRUE(app.handleOpenURL("kuvo://again"));
  EXPECT_EQ(events.back(), "open kuvo://again");
  app.reset();
}

TEST(Application, OpenExternalRecordsEveryAddress) {
  Application& app = Application::shared();
  app.reset();
  std::string seen;
  app.setOpenExternalHandler([&](const std::string& u) { seen = u; });
  app.openExternalURL("https://a.example/x");
  app.openExternalURL("tel:123");
  EXPECT_EQ(app.openedExternalURLs(), (std::vector<std::string>{"https://a.example/x", "tel:123"}));
  // The handler overwrites `seen`, so only the last address remains.
  EXPECT_EQ(seen, "tel:123");
  app.clearOpenedExternalURLs();
  EXPECT_TRUE(app.openedExternalURLs().empty());
  app.reset();
}

TEST(Device, EverythingIsSettable) {
  Device::reset();
  EXPECT_GT(Device::physicalMemory(), 0u);
  Device::setPhysicalMemory(1ull << 28);
  EXPECT_EQ(Device::physicalMemory(), 1ull << 28);
  Device::setSystemVersion("6.1.3");
  // Parsing stops at the second point, so "6.1.3" reads as 6.1.
  EXPECT_DOUBLE_EQ(Device::systemVersionValue(), 6.1);
  Device::setScreenBounds({375, 667});
  EXPECT_EQ(Device::screenBounds().width, 375);
  Device::setHasCamera(false);
  EXPECT_FALSE(Device::hasCamera());
  EXPECT_FALSE(Device::idleTimerDisabled());
  Device::setIdleTimerDisabled(true);
  EXPECT_TRUE(Device::idleTimerDisabled());
  Device::reset();
  EXPECT_TRUE(Device::hasCamera());
}
