// A view controller: owns one view (made on first use, then viewDidLoad), is told when
// its view appears and can present another controller modally.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/bar_items.h"
#include "platform/ui/transition.h"
#include "platform/ui/view.h"

namespace plat {

enum class StatusBarStyle { Default, LightContent };

class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  ViewController() = default;
  virtual ~ViewController() = default;
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // The controller's view; made by loadView (then viewDidLoad runs) on first use.
  const std::shared_ptr<View>& view();
  bool isViewLoaded() const { return static_cast<bool>(view_); }

  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool /*animated*/) {}
  virtual void viewDidAppear(bool /*animated*/) {}
  virtual void viewWillDisappear(bool /*animated*/) {}
  virtual void viewDidDisappear(bool /*animated*/) {}
  virtual void didReceiveMemoryWarning() {}
  virtual StatusBarStyle preferredStatusBarStyle() const { return StatusBarStyle::Default; }
  virtual unsigned supportedInterfaceOrientations() const;
  // Whether the controller offers an edit-menu action of the given name.
  virtual bool canPerformAction(const std::string& /*action*/) const { return true; }

  // Asks the system to read preferredStatusBarStyle again; counted for tests.
  void setNeedsStatusBarAppearanceUpdate() { ++statusBarUpdates_; }
  int statusBarUpdateCount() const { return statusBarUpdates_; }

  bool automaticallyAdjustsScrollViewInsets = true;
  // The title and left button a navigation controller shows for this controller.
  NavigationItem navigationItem;
  // The navigation controller this controller is the root of, if any.
  ViewController* navigationController() const { return navigationController_; }

  // The view appears (window shown, or presented): viewWillAppear, viewDidAppear.
  void beginAppearance(bool animated);

  // Modal presentation: the presented controller's view is put over this one's. With a
  // transitioning delegate (on the presented controller) that hands out an animator, the
  // views move inside a container view over this one until the animator completes the
  // transition; the presented controller is dismissed the same way.
  void presentViewController(std::shared_ptr<ViewController> controller, bool animated);
  void dismissViewController(bool animated);
  ViewControllerTransitioningDelegate* transitioningDelegate = nullptr;
  // The running custom transition, if any.
  const std::shared_ptr<TransitionContext>& transitionContext() const { return transition_; }
  const std::shared_ptr<ViewController>& presentedViewController() const { return presented_; }
  ViewController* presentingViewController() const { return presenting_; }

 protected:
  void setView(std::shared_ptr<View> view) { view_ = std::move(view); }

 private:
  std::shared_ptr<View> view_;
  std::shared_ptr<ViewController> presented_;
  ViewController* presenting_ = nullptr;
  int statusBarUpdates_ = 0;
  std::shared_ptr<TransitionContext> transition_;
  friend class NavigationController;
  ViewController* navigationController_ = nullptr;
};

// A controller that shows a stack of controllers (only its root here).
class NavigationController : public ViewController {
 public:
  explicit NavigationController(std::shared_ptr<ViewController> root) : root_(std::move(root)) {
    if (root_) root_->navigationController_ = this;
  }
  ~NavigationController() override {
    if (root_ && root_->navigationController_ == this) root_->navigationController_ = nullptr;
  }
  const std::shared_ptr<ViewController>& topViewController() const { return root_; }
  void viewDidLoad() override;
  // The root appears and disappears with the navigation controller.
  void viewWillAppear(bool animated) override {
    if (root_) root_->viewWillAppear(animated);
  }
  void viewDidAppear(bool animated) override {
    if (root_) root_->viewDidAppear(animated);
  }
  void viewWillDisappear(bool animated) override {
    if (root_) root_->viewWillDisappear(animated);
  }
  void viewDidDisappear(bool animated) override {
    if (root_) root_->viewDidDisappear(animated);
  }

 private:
  std::shared_ptr<ViewController> root_;
};

}  // namespace plat
