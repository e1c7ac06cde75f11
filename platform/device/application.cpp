/*
 * Takes the process-wide application from launch to exit code: launch() reports to the delegate
 * and then runs deferred work, and run() adds the main loop and the termination call. mutex_
 * guards the URLs, handler and exit code; the delegate and launch state are used without it.
 * Delegate and handler calls are made with the lock released, so they may call back into this
 * object.
 */
#include "platform/device/application.h"

#include "platform/core/main_loop.h"

namespace plat {

Application& Application::shared() {
  static Application app;
  return app;
}

bool Application::launch(std::unique_ptr<ApplicationDelegate> delegate) {
  MainLoop::main().bindToCurrentThread();
  delegate_ = std::move(delegate);
  if (!delegate_) return false;
  launching_ = true;
  // A false answer does not cut the launch short: URL, activation and deferred work still follow,
  // and only run() then declines to start the loop.
  bool ok = delegate_->didFinishLaunching(*this);
  std::optional<std::string> url = launchURL();
  if (url) delegate_->openURL(*this, *url, "");
  delegate_->didBecomeActive(*this);
  // Cleared before the work runs, so a nested afterLaunch() call executes at once instead of
  // growing the list.
  launching_ = false;
  std::vector<std::function<void()>> work = std::move(afterLaunch_);
  afterLaunch_.clear();
  for (auto& w : work) w();
  return ok;
}

void Application::afterLaunch(std::function<void()> work) {
  if (!work) return;
  if (launching_)
    afterLaunch_.push_back(std::move(work));
  else
    work();
}

int Application::run(std::unique_ptr<ApplicationDelegate> delegate) {
  if (!launch(std::move(delegate))) return 1;
  MainLoop::main().run();
  if (delegate_) delegate_->willTerminate(*this);
  // Locked only after willTerminate(), which may itself call quit() and change the code returned
  // here.
  std::lock_guard lock(mutex_);
  return exitCode_;
}

void Application::quit(int exitCode) {
  {
    std::lock_guard lock(mutex_);
    exitCode_ = exitCode;
  }
  // Posted rather than called directly, so tasks queued earlier run first.
  MainLoop::main().post([] { MainLoop::main().quit(); });
}

void Application::reset() {
  delegate_.reset();
  launching_ = false;
  afterLaunch_.clear();
  std::lock_guard lock(mutex_);
  launchURL_.reset();
  opened_.clear();
  openHandler_ = nullptr;
  exitCode_ = 0;
}

void Application::setLaunchURL(std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  launchURL_ = std::move(url);
}

std::optional<std::string> Application::launchURL() const {
  std::lock_guard lock(mutex_);
  return launchURL_;
}

bool Application::handleOpenURL(const std::string& url, const std::string& sourceApplication) {
  if (!delegate_) return false;
  return delegate_->openURL(*this, url, sourceApplication);
}

bool Application::openExternalURL(const std::string& url) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    handler = openHandler_;
  }
  if (handler) handler(url);
  return true;
}

std::vector<std::string> Application::openedExternalURLs() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void Application::clearOpenedExternalURLs() {
  std::lock_guard lock(mutex_);
  opened_.clear();
}

void Application::setOpenExternalHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  openHandler_ = std::move(handler);
}

}  // namespace plat
