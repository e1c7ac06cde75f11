/*
 * Runs the life of view controllers and of the windows that show them. A controller's view is made
 * on first use, and presenting or dismissing either finishes within the call or, when the
 * transitioning delegate supplies an animator, stays open until the TransitionContext in
 * transition_ is completed. Further presents and dismissals are ignored in the meantime. Windows
 * list themselves as plain pointers and take themselves out when destroyed.
 */
#include "platform/ui/view_controller.h"

#include <algorithm>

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
    // Covers a loadView override that sets no view, so view() does not return null.
    if (!view_) view_ = std::make_shared<View>();
    // Called once view_ is set, so an override can use view() without starting a second load, as
    // NavigationController does.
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
  // Loads the view first, so viewDidLoad comes before viewWillAppear.
  view();
  viewWillAppear(animated);
  viewDidAppear(animated);
}

void ViewController::presentViewController(std::shared_ptr<ViewController> controller,
                                           bool animated) {
  if (!controller || presented_ || transition_) return;
  presented_ = std::move(controller);
  presented_->presenting_ = this;
  std::shared_ptr<AnimatedTransitioning> animator;
  if (animated && presented_->transitioningDelegate)
    animator = presented_->transitioningDelegate->animationControllerForPresented(*presented_, *this, *this);
  if (!animator) {
    view()->addSubview(presented_->view());
    presented_->beginAppearance(animated);
    return;
  }
  auto container = std::make_shared<View>(view()->bounds());
  view()->addSubview(container);
  std::shared_ptr<ViewController> to = presented_;
  to->view();
  to->viewWillAppear(animated);
  std::weak_ptr<ViewController> weakTo = to;
  transition_ = std::make_shared<TransitionContext>(container, this, to.get(), animated, [this, weakTo, animated](bool) {
    // This closure belongs to the context, so the local reference keeps it alive while it runs.
    // The move also empties transition_ first, which lets viewDidAppear present or dismiss again.
    auto keep = std::move(transition_);  // alive until this call returns
    if (auto t = weakTo.lock()) t->viewDidAppear(animated);
  });
  // An animator may complete before animateTransition returns, which empties transition_; this
  // reference keeps the context valid until then.
  auto keep = transition_;
  animator->animateTransition(keep);
}

void ViewController::dismissViewController(bool animated) {
  if (!presented_ || transition_) return;
  std::shared_ptr<AnimatedTransitioning> animator;
  if (animated && presented_->transitioningDelegate)
    animator = presented_->transitioningDelegate->animationControllerForDismissed(*presented_);
  if (animator && presented_->isViewLoaded()) {
    // Held by the closure too, so the controller lives on to get viewDidDisappear after presented_
    // is reset.
    std::shared_ptr<ViewController> gone = presented_;
    gone->viewWillDisappear(animated);
    // An animated presentation leaves its container in the tree, and that one is used again here.
    View* parent = gone->view()->superview();
    std::shared_ptr<View> container =
        parent && parent != view().get() ? parent->shared_from_this() : std::make_shared<View>(view()->bounds());
    transition_ = std::make_shared<TransitionContext>(container, gone.get(), this, animated,
                                                      [this, gone, container, animated](bool) {
      auto keep = std::move(transition_);
      if (presented_ == gone) presented_.reset();
      gone->view()->removeFromSuperview();
      if (container->superview() == view().get()) container->removeFromSuperview();
      gone->viewDidDisappear(animated);
      gone->presenting_ = nullptr;
    });
    auto keep = transition_;
    animator->animateTransition(keep);
    return;
  }
  auto gone = std::move(presented_);
  presented_.reset();
  gone->viewWillDisappear(animated);
  // The check avoids loading a view just to remove it.
  if (gone->isViewLoaded()) gone->view()->removeFromSuperview();
  gone->viewDidDisappear(animated);
  gone->presenting_ = nullptr;
}

void NavigationController::viewDidLoad() {
  if (root_) view()->addSubview(root_->view());
}

static std::vector<Window*>& windowList() {
  // Built on first use, so a window created during static initialization still finds the list
  // ready.
  static std::vector<Window*> list;
  return list;
}

Window::Window(Rect frame) : View(frame) { windowList().push_back(this); }

Window::~Window() {
  if (gKeyWindow == this) gKeyWindow = nullptr;
  auto& list = windowList();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

std::vector<Window*> Window::windows() { return windowList(); }

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  if (root_ && root_->isViewLoaded()) root_->view()->removeFromSuperview();
  root_ = std::move(controller);
  // Before the window is visible the root is just stored, and makeKeyAndVisible adds its view
  // later.
  if (visible_ && root_) {
    root_->view()->setFrame(bounds());
    addSubview(root_->view());
    rootAppears();
  }
}

void Window::makeKeyAndVisible() {
  gKeyWindow = this;
  // A repeated call changes the key window but does not make the root appear twice.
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
  // A window not owned by a shared pointer, such as one on the stack, gives an expired reference.
  // Its lifetime could not be checked later, so its root appears at once, even during a launch.
  if (!app.isLaunching() || weak.expired()) {
    root_->beginAppearance(false);
    return;
  }
  // During the launch the root appears once the launch URL has been handed over.
  std::shared_ptr<ViewController> root = root_;
  app.afterLaunch([weak, root] {
    auto self = weak.lock();
    auto* window = static_cast<Window*>(self.get());
    // By now the window may be gone or have another root, and then the old root must not appear.
    if (window && window->visible_ && window->root_ == root) root->beginAppearance(false);
  });
}

bool Window::isKeyWindow() const { return gKeyWindow == this; }

Window* Window::keyWindow() { return gKeyWindow; }

}  // namespace plat
