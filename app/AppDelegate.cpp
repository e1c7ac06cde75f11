/*
 * Builds the window and main view controller at launch, copies launch URL values into that
 * controller and runs the application loop. kuvoMain stores installFeatures on the delegate before
 * app.run takes ownership of it, because didFinishLaunching reads it. openURL works on the
 * controller made there and returns false while there is none.
 */
#include "app/AppDelegate.h"

#include "app/TextFieldInset.h"
#include "platform/device/device.h"

AppDelegate::AppDelegate() { installTextFieldInset(); }

bool AppDelegate::didFinishLaunching(plat::Application&) {
  plat::ScreenBounds screen = plat::Device::screenBounds();
  window = std::make_shared<plat::Window>(plat::Rect{0, 0, screen.width, screen.height});
  mainViewController = std::make_shared<MainViewController>();
  // The features go in before the view is asked for and before the controller becomes the window's
  // root.
  if (installFeatures) installFeatures(*mainViewController);
  mainViewController->view()->setBackgroundColor(plat::Color::white());
  window->setRootViewController(mainViewController);
  window->makeKeyAndVisible();
  return true;
}

std::optional<std::string> AppDelegate::getUrlParameter(const std::string& url,
                                                        const std::string& name) {
  size_t mark = url.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string query = url.substr(mark + 1);
  // A fragment is not part of the last value: "?type=1#top" gives "1".
  size_t hash = query.find('#');
  if (hash != std::string::npos) query.resize(hash);
  size_t start = 0;
  // start may equal the size, after a trailing "&" or for an empty query; substr then gives an
  // empty pair, which holds no "=" and is passed over.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    // The first match wins, and only the first "=" divides a pair, so "type=a=b" gives "a=b".
    if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size())
      return pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

bool AppDelegate::openURL(plat::Application&, const std::string& url, const std::string&) {
  if (!mainViewController) return false;
  MainViewController& vc = *mainViewController;
  // An absent parameter leaves the field's earlier value, while "mobileNo=" sets it to empty.
  if (auto v = getUrlParameter(url, "mobileNo")) vc.mobileNo = *v;
  if (auto v = getUrlParameter(url, "channel")) vc.channel = *v;
  if (auto v = getUrlParameter(url, "username")) vc.username = *v;
  if (auto v = getUrlParameter(url, "password")) vc.password = *v;
  if (auto v = getUrlParameter(url, "type")) vc.type = *v;
  if (auto v = getUrlParameter(url, "prodCode")) vc.prodCode = *v;
  vc.viewDidLoad();
  return true;
}

int kuvoMain(int argc, char** argv, std::function<void(MainViewController&)> installFeatures) {
  plat::Application& app = plat::Application::shared();
  if (argc > 1) app.setLaunchURL(std::string(argv[1]));
  auto delegate = std::make_unique<AppDelegate>();
  delegate->installFeatures = std::move(installFeatures);
  return app.run(std::move(delegate));
}
