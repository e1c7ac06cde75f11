// The application delegate: makes the window and the one main view controller at launch
// and takes the launch parameters of the application's URL scheme.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/MainViewController.h"
#include "platform/device/application.h"
#include "platform/ui/window.h"

class AppDelegate : public plat::ApplicationDelegate {
 public:
  AppDelegate();

  std::shared_ptr<plat::Window> window;
  std::shared_ptr<MainViewController> mainViewController;
  // Plugs the native features into the controller right after it is made.
  std::function<void(MainViewController&)> installFeatures;

  bool didFinishLaunching(plat::Application& app) override;
  // Takes mobileNo, channel, username, password, type and prodCode from the launch URL's
  // query, sets each present one on the main view controller and runs its configuration
  // step again (the page is not reloaded).
  bool openURL(plat::Application& app, const std::string& url,
               const std::string& sourceApplication) override;
  unsigned supportedInterfaceOrientations(plat::Application&) override {
    return plat::kOrientationPortrait;
  }

  // The value of a query parameter of the URL, matched by its exact name; the value is
  // used as it stands (no percent-decoding). Nothing when the query has no such name.
  static std::optional<std::string> getUrlParameter(const std::string& url,
                                                    const std::string& name);
};

// The process entry: runs the application loop with an AppDelegate that plugs in the
// given features.
int kuvoMain(int argc, char** argv, std::function<void(MainViewController&)> installFeatures = {});
