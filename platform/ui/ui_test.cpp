/*
 * Tests the view tree, window appearance, alerts, sheets, the progress overlay and the text field
 * rule. Small delegates and controllers record the calls they get, and the tests compare those
 * records with what they expect. Several tests use state shared by the whole process, such as the
 * alerts, the application, the main loop and the rectangle rule, so they put it into a known
 * condition before use or reset it at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/device/application.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/text_field.h"
#include "platform/ui/window.h"

using namespace plat;

namespace {

struct RecordingAlertDelegate : AlertViewDelegate {
  std::vector<int> taps;
  void clickedButtonAtIndex(AlertView&, int index) override { taps.push_back(index); }
};

struct RecordingSheetDelegate : ActionSheetDelegate {
  std::vector<int> taps;
  void clickedButtonAtIndex(ActionSheet&, int index) override { taps.push_back(index); }
};

// Counts calls rather than setting flags, so a test can tell a single load or appearance from a
// repeated one.
struct AppearanceController : ViewController {
  int loads = 0, appears = 0;
  void viewDidLoad() override { ++loads; }
  void viewDidAppear(bool) override { ++appears; }
};

}  // namespace

TEST(ViewTree, AddMoveAndRemoveKeepParentLinksRight) {
  auto a = std::make_shared<View>(), b = std::make_shared<View>();
  auto child = std::make_shared<View>();
  std::weak_ptr<View> weak = child;
  a->addSubview(child);
  EXPECT_EQ(child->superview(), a.get());
  b->addSubview(child);  // moves
  EXPECT_TRUE(a->subviews().empty());
  ASSERT_EQ(b->subviews().size(), 1u);
  // The local pointer still owns the child here, so its superview can be read after the removal.
  child->removeFromSuperview();
  EXPECT_EQ(child->superview(), nullptr);
  child.reset();
  EXPECT_TRUE(weak.expired());  // the tree held the only other reference
  a->addSubview(a);             // a view is never its own sub-view
  EXPECT_TRUE(a->subviews().empty());
}

TEST(Window, ShowingTheRootLoadsItsViewOnceAndMakesItAppear) {
  Window window(Rect{0, 0, 320, 568});
  auto root = std::make_shared<AppearanceController>();
  window.setRootViewController(root);
  // Setting the root is not enough to make it appear; the window has to be shown.
  EXPECT_EQ(root->appears, 0);
  window.makeKeyAndVisible();
  EXPECT_EQ(Window::keyWindow(), &window);
  EXPECT_EQ(root->loads, 1);
  EXPECT_EQ(root->appears, 1);
  EXPECT_EQ(root->view()->frame(), (Rect{0, 0, 320, 568}));
  EXPECT_EQ(root->view()->window(), &window);
}

TEST(Window, DuringTheLaunchTheRootAppearsAfterTheLaunchURL) {
  struct Root : ViewController {
    std::vector<std::string>* events = nullptr;
    void viewDidLoad() override { events->push_back("loaded"); }
    void viewDidAppear(bool) override { events->push_back("appeared"); }
  };
  struct Delegate : ApplicationDelegate {
    std::vector<std::string> events;
    std::shared_ptr<Window> window;
    bool didFinishLaunching(Application&) override {
      window = std::make_shared<Window>(Rect{0, 0, 320, 568});
      auto root = std::make_shared<Root>();
      // Set before the window gets the controller, because viewDidLoad writes through this
      // pointer, which starts out null. Root and delegate share one list, so it shows the order of
      // events across both.
      root->events = &events;
      window->setRootViewController(root);
      window->makeKeyAndVisible();
      events.push_back("launched");
      return true;
    }
    bool openURL(Application&, const std::string& url, const std::string&) override {
      events.push_back("open " + url);
      return true;
    }
    void didBecomeActive(Application&) override { events.push_back("active"); }
  };
  MainLoop::main().bindToCurrentThread();
  Application& app = Application::shared();
  for (bool withURL : {true, false}) {
    SCOPED_TRACE(withURL ? "launch URL" : "no launch URL");
    app.reset();
    if (withURL) app.setLaunchURL("kuvo://open?type=1");
    auto owner = std::make_unique<Delegate>();
    // The move below gives the delegate away, so a plain pointer is kept to read its events.
    Delegate* d = owner.get();
    ASSERT_TRUE(app.launch(std::move(owner)));
    // The view loads inside didFinishLaunching, ahead of "launched", but its appearance is held
    // back until after "active". With a URL the order is loaded, launched, open, active, appeared;
    // without one it is the same less the open.
    std::vector<std::string> expected = {"loaded", "launched"};
    if (withURL) expected.push_back("open kuvo://open?type=1");
    expected.push_back("active");
    expected.push_back("appeared");
    EXPECT_EQ(d->events, expected);
    EXPECT_FALSE(app.isLaunching());
    // After the launch a window appears at once.
    Window later(Rect{0, 0, 10, 10});
    auto root = std::make_shared<AppearanceController>();
    later.setRootViewController(root);
    later.makeKeyAndVisible();
    EXPECT_EQ(root->appears, 1);
    d->window.reset();
  }
  app.reset();
}

TEST(AlertView, ButtonIndicesAndTaps) {
  Alerts::clear();
  RecordingAlertDelegate d;
  auto alert = std::make_shared<AlertView>(std::string("t"), std::string("m"), &d,
                                           std::string("cancel"),
                                           std::vector<std::string>{"one", "two"});
  // Cancel takes index 0 and the other buttons follow, so "one" is 1 and "two" is 2.
  EXPECT_EQ(alert->cancelButtonIndex(), 0);
  ASSERT_EQ(alert->numberOfButtons(), 3);
  EXPECT_EQ(alert->buttonTitles()[1], "one");
  EXPECT_FALSE(alert->tap(0));  // not shown yet
  alert->show();
  ASSERT_EQ(Alerts::top(), alert);
  // Three buttons have the indices 0 to 2, so 3 is the first one out of range.
  EXPECT_FALSE(alert->tap(3));  // no such button: still shown
  EXPECT_TRUE(alert->isVisible());
  EXPECT_TRUE(alert->tap(2));
  EXPECT_FALSE(alert->isVisible());
  EXPECT_EQ(Alerts::top(), nullptr);
  // Only the accepted tap reached the delegate; the refused taps on 0 and 3 left no entry.
  EXPECT_EQ(d.taps, std::vector<int>{2});
}

TEST(ActionSheet, CancelComesLastAndTheSheetGoesAwayOnTap) {
  Alerts::clear();
  RecordingSheetDelegate d;
  auto sheet = std::make_shared<ActionSheet>(std::nullopt, &d, std::string("cancel"),
                                             std::nullopt,
                                             std::vector<std::string>{"camera", "album"});
  // Unlike in the alert, the other buttons come first: camera is 0, album is 1 and cancel is 2.
  EXPECT_EQ(sheet->cancelButtonIndex(), 2);
  // No destructive title was given, which is reported as -1.
  EXPECT_EQ(sheet->destructiveButtonIndex(), -1);
  View host;
  sheet->showInView(&host);
  EXPECT_EQ(sheet->shownInView(), &host);
  ASSERT_EQ(Alerts::topSheet(), sheet);
  EXPECT_TRUE(sheet->tap(1));
  EXPECT_EQ(Alerts::topSheet(), nullptr);
  EXPECT_EQ(d.taps, std::vector<int>{1});
}

TEST(ProgressOverlay, TextToastHidesAfterItsDelayAndLeavesItsView) {
  // The test moves this clock by hand, so it can stop just before and exactly at the end of the
  // delay.
  auto clock = std::make_shared<VirtualClock>();
  MainLoop::main().bindToCurrentThread();
  MainLoop::main().setClock(clock);
  auto host = std::make_shared<View>(Rect{0, 0, 100, 100});
  int hidden = 0;
  {
    auto overlay = ProgressOverlay::showAdded(host.get(), false);
    overlay->mode = ProgressOverlay::Mode::Text;
    overlay->labelText = "hello";
    overlay->removeFromSuperViewOnHide = true;
    overlay->onHidden = [&](ProgressOverlay&) { ++hidden; };
    overlay->hide(true, std::chrono::milliseconds(2000));
  }
  // The local pointer is gone and the waiting hide holds only a weak one, so the host's sub-view
  // list keeps the overlay alive.
  ASSERT_EQ(ProgressOverlay::overlaysIn(host.get()).size(), 1u);
  // At 1999 of 2000 ms a drain must leave the overlay in place. One more millisecond reaches the
  // delay exactly, and that already counts as due.
  clock->advance(std::chrono::milliseconds(1999));
  MainLoop::main().drain();
  EXPECT_EQ(ProgressOverlay::overlaysIn(host.get()).size(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  MainLoop::main().drain();
  EXPECT_TRUE(ProgressOverlay::overlaysIn(host.get()).empty());
  EXPECT_EQ(hidden, 1);
}

TEST(TextField, RectRuleAppliesToEveryField) {
  TextField a(Rect{0, 0, 100, 30});
  EXPECT_EQ(a.textRectForBounds(a.bounds()), (Rect{0, 0, 100, 30}));
  // Installed after the first field was made, yet it applies to that one too, since fields look
  // the rule up on each call. It takes 5 off the left and the right, so x becomes 5 and the width
  // 100 - 5 - 5 = 90.
  TextField::setRectRule([](const TextField&, Rect b) { return insetRect(b, {0, 5, 0, 5}); });
  TextField b(Rect{0, 0, 100, 30});
  EXPECT_EQ(a.textRectForBounds(a.bounds()), (Rect{5, 0, 90, 30}));
  EXPECT_EQ(b.editingRectForBounds(b.bounds()), (Rect{5, 0, 90, 30}));
  // The rule outlives the fields, so it is removed here to keep it from changing the rectangles in
  // later tests.
  TextField::setRectRule(nullptr);
}
