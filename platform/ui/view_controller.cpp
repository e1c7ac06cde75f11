#include "platform/ui/view_controller.h"

#include "platform/device/application.h"
#include "platform/device/device.h"
#include "platform/ui/window.h"

namespace plat {

namespace {
Window* gKeyWindow = nullptr;
}

const std::shared_ptr<View>& ViewController::view() {
  if (!view_) {
    loadView();
    if (!view_) view_ = std::make_shared<View>();
    viewDidLoad();
  }
  return view_;
}

void ViewController::loadView() {
  ScreenBounds b = Device::screenBounds();
  view_ = std::make_shared<View>(Rect{0, 0, b.width, b.height});
}

unsigned ViewController::supportedInterfaceOrientations() const { return kOrientationPortrait; }

void ViewController::beginAppearance(bool animated) {
  view();
  viewWillAppear(animated);
  viewDidAppear(animated);
}

void ViewController::presentViewController(std::shared_ptr<ViewController> controller,
                                           bool animated) {
  if (!controller || presented_) return;
  presented_ = std::move(controller);
  presented_->presenting_ = this;
  view()->addSubview(presented_->view());
  presented_->beginAppearance(animated);
}

void ViewController::dismissViewController(bool animated) {
  if (!presented_) return;
  auto gone = std::move(presented_);
  presented_.reset();
  gone->viewWillDisappear(animated);
  if (gone->isViewLoaded()) gone->view()->removeFromSuperview();
  gone->viewDidDisappear(animated);
  gone->presenting_ = nullptr;
}

void NavigationController::viewDidLoad() {
  if (root_) view()->addSubview(root_->view());
}

Window::~Window() {
  if (gKeyWindow == this) gKeyWindow = nullptr;
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  if (root_ && root_->isViewLoaded()) root_->view()->removeFromSuperview();
  root_ = std::move(controller);
  if (visible_ && root_) {
    root_->view()->setFrame(bounds());
    addSubview(root_->view());
    rootAppears();
  }
}

void Window::makeKeyAndVisible() {
  gKeyWindow = this;
  if (visible_) return;
  visible_ = true;
  if (root_) {
    const auto& v = root_->view();
    v->setFrame(bounds());
    addSubview(v);
    rootAppears();
  }
}

void Window::rootAppears() {
  std::weak_ptr<View> weak = weak_from_this();
  Application& app = Application::shared();
  if (!app.isLaunching() || weak.expired()) {
    root_->beginAppearance(false);
    return;
  }
  // During the launch the root appears once the launch URL has been handed over.
  std::shared_ptr<ViewController> root = root_;
  app.afterLaunch([weak, root] {
    auto self = weak.lock();
    auto* window = static_cast<Window*>(self.get());
    if (window && window->visible_ && window->root_ == root) root->beginAppearance(false);
  });
}

bool Window::isKeyWindow() const { return gKeyWindow == this; }

Window* Window::keyWindow() { return gKeyWindow; }

}  // namespace plat
