// The application object: owns the application delegate, runs the main loop on the thread
// that calls run(), hands launch URLs to the delegate and records every address the
// application asks the system to open elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plat {

class Application;

// Bits of the interface orientations a window may take.
enum InterfaceOrientationMask : unsigned {
  kOrientationPortrait = 1u << 1,
  kOrientationPortraitUpsideDown = 1u << 2,
  kOrientationLandscapeLeft = 1u << 4,
  kOrientationLandscapeRight = 1u << 3,
  kOrientationAll = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4),
};

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual bool didFinishLaunching(Application&) { return true; }
  // A launch through the application's URL scheme.
  virtual bool openURL(Application&, const std::string& /*url*/,
                       const std::string& /*sourceApplication*/) {
    return false;
  }
  virtual unsigned supportedInterfaceOrientations(Application&) { return kOrientationAll; }
  virtual void willResignActive(Application&) {}
  virtual void didEnterBackground(Application&) {}
  virtual void willEnterForeground(Application&) {}
  virtual void didBecomeActive(Application&) {}
  virtual void willTerminate(Application&) {}
};

class Application {
 public:
  static Application& shared();

  // Binds the main loop to the calling thread, makes the delegate, reports the finished
  // launch (and a launch URL when one was set), then runs the loop until quit(); answers
  // the exit code given to quit(). As on the phone, the window's root controller appears
  // only after the launch URL was handed over and the application became active.
  int run(std::unique_ptr<ApplicationDelegate> delegate);

  // The launch part of run() without running the loop: tests and the demo then drive the
  // loop themselves (MainLoop::drain / runUntil).
  bool launch(std::unique_ptr<ApplicationDelegate> delegate);

  // Work that must wait for the end of the launch (the first appearance of the window's
  // root controller): while launch() is reporting the finished launch, the launch URL and
  // the activation, it is kept and run in order right after them; otherwise it runs now.
  void afterLaunch(std::function<void()> work);
  bool isLaunching() const { return launching_; }

  // Ends run(): posts quit to the main loop.
  void quit(int exitCode = 0);

  ApplicationDelegate* delegate() const { return delegate_.get(); }
  // Drops the delegate and the launch state (tests).
  void reset();

  // A URL the application is started with (the demo's command line); handed to the
  // delegate's openURL right after the finished launch.
  void setLaunchURL(std::optional<std::string> url);
  std::optional<std::string> launchURL() const;

  // Another application (or page) opens this application through its URL scheme: the
  // delegate's openURL runs on the calling (main) thread. Answers the delegate's answer.
  bool handleOpenURL(const std::string& url, const std::string& sourceApplication = "");

  // The application asks the system to open an address with whatever handles it. The
  // address is recorded (and given to the handler when one is set); answers true.
  bool openExternalURL(const std::string& url);
  std::vector<std::string> openedExternalURLs() const;
  void clearOpenedExternalURLs();
  void setOpenExternalHandler(std::function<void(const std::string&)> handler);

 private:
  Application() = default;

  mutable std::mutex mutex_;
  std::unique_ptr<ApplicationDelegate> delegate_;
  std::optional<std::string> launchURL_;
  std::vector<std::string> opened_;
  std::function<void(const std::string&)> openHandler_;
  int exitCode_ = 0;
  // Main thread only.
  bool launching_ = false;
  std::vector<std::function<void()>> afterLaunch_;
};

}  // namespace plat
