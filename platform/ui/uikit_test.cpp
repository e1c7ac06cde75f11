/*
 * Exercises the view toolkit without a real screen or real time, from table rows and buttons to
 * transitions and screenshots. The tests share a fixture that binds the main loop to the running
 * thread and gives it a virtual clock, so a timed step completes when a test advances that clock.
 * Small helper types act as table data source, transition animator and transitioning delegate, and
 * record the calls they get in vectors that the tests compare. The device, main loop and animation
 * log are shared by the whole process, so each test starts by setting them up again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/device/device.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/animation.h"
#include "platform/ui/button.h"
#include "platform/ui/nib.h"
#include "platform/ui/table_view.h"
#include "platform/ui/text_field.h"
#include "platform/ui/transition.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/view_renderer.h"
#include "platform/ui/window.h"

using namespace std::chrono_literals;
using namespace plat;

namespace {

class UIKitTest : public ::testing::Test {
 protected:
  // The thread is bound first because changes to the view tree, such as addSubview, assert that
  // they run on the main thread. Tests change the screen bounds and add to the animation log, so
  // both are reset to keep one test from affecting the next.
  void SetUp() override {
    MainLoop::main().bindToCurrentThread();
    clock = std::make_shared<VirtualClock>();
    MainLoop::main().setClock(clock);
    Device::reset();
    Animations::clearLog();
  }
  // Moves time first and drains second: a drain before the move would find the work not yet due.
  void advance(std::chrono::milliseconds ms) {
    clock->advance(ms);
    MainLoop::main().drain();
  }
  std::shared_ptr<VirtualClock> clock;
};

// The table is given plain pointers to this object, so it must outlive the table. The test
// declares it before the table, which means it is destroyed after it.
struct Rows : TableViewDataSource, TableViewDelegate {
  int rows = 3;
  std::vector<int> selected;
  std::shared_ptr<View> header = std::make_shared<View>(Rect{0, 0, 100, 30});
  int numberOfRowsInSection(TableView&, int) override { return rows; }
  std::shared_ptr<TableViewCell> cellForRow(TableView& t, int, int row) override {
    // An identifier with no registered class gives null, hence the check before the cell is used.
    auto c = t.dequeueReusableCell("Cell");
    if (c && row == 1) c->setUserInteractionEnabled(false);
    return c;
  }
  std::shared_ptr<View> viewForHeaderInSection(TableView&, int) override { return header; }
  double heightForHeaderInSection(TableView&, int) override { return 30; }
  void didSelectRow(TableView& t, int, int row) override {
    selected.push_back(row);
    // The table must record the selection before it tells the delegate, so a delegate can read it
    // back here.
    EXPECT_EQ(t.indexPathForSelectedRow(), row);
  }
};

TEST_F(UIKitTest, TableRowsSitBelowTheHeaderAndOnlyTouchableRowsSelect) {
  Rows rows;
  auto table = std::make_shared<TableView>(Rect{0, 0, 200, 300});
  table->registerCellClass("Cell", [] { return std::make_shared<TableViewCell>("Cell"); });
  EXPECT_FALSE(table->dequeueReusableCell("Other"));
  table->dataSource = &rows;
  table->delegate = &rows;
  table->reloadData();
  ASSERT_EQ(table->numberOfRows(), 3);
  EXPECT_EQ(table->headerView(), rows.header.get());
  // A row's top is the header height plus 44 for each row above it, so row 2 starts at 30 + 2 * 44
  // = 118. The width is the table's 200, not the header's 100.
  EXPECT_EQ(table->cellForRow(0)->frame(), (Rect{0, 30, 200, 44}));
  EXPECT_EQ(table->cellForRow(2)->frame(), (Rect{0, 118, 200, 44}));
  // The content view is placed in the cell's own coordinates, so its origin stays at zero whatever
  // the row.
  EXPECT_EQ(table->cellForRow(2)->contentView()->frame(), (Rect{0, 0, 200, 44}));
  EXPECT_EQ(table->contentHeight(), 30 + 3 * 44);
  EXPECT_EQ(table->cellForRow(3), nullptr);
  EXPECT_EQ(table->cellForRow(-1), nullptr);

  auto selectedBg = std::make_shared<View>();
  table->cellForRow(2)->selectedBackgroundView = selectedBg;
  // A touch that selects also puts the selected background into the cell, at the front of the
  // sub-view list, where it is drawn first.
  EXPECT_TRUE(table->touchRow(2));
  EXPECT_EQ(selectedBg->superview(), table->cellForRow(2));
  EXPECT_EQ(table->cellForRow(2)->subviews().front(), selectedBg);  // below the content
  table->deselectRow(2, false);
  EXPECT_EQ(selectedBg->superview(), nullptr);
  EXPECT_FALSE(table->indexPathForSelectedRow());
  EXPECT_FALSE(table->touchRow(1));  // takes no touches
  EXPECT_FALSE(table->touchRow(7));
  // Switching off the table blocks even row 0, whose own cell takes touches. None of the refused
  // touches reaches didSelectRow, so the record holds row 2 alone.
  table->setUserInteractionEnabled(false);
  EXPECT_FALSE(table->touchRow(0));
  EXPECT_EQ(rows.selected, std::vector<int>{2});

  // A negative count from the data source is treated as no rows.
  rows.rows = -5;
  table->reloadData();
  EXPECT_EQ(table->numberOfRows(), 0);
}

TEST_F(UIKitTest, ButtonsRunTheirActionsOnlyWhenTheyTakeTouches) {
  auto parent = std::make_shared<View>();
  auto b = std::make_shared<Button>(Rect{0, 0, 10, 10});
  parent->addSubview(b);
  // Three sends follow but one counts: the disabled button and the button under a blocked parent
  // both return false without running the action.
  int taps = 0;
  b->addTouchUpInside([&](Button&) { ++taps; });
  EXPECT_TRUE(b->sendTouchUpInside());
  b->setEnabled(false);
  EXPECT_FALSE(b->sendTouchUpInside());
  b->setEnabled(true);
  // The button itself still takes touches here; the refusal comes from its superview, so the send
  // has to look up the tree.
  parent->setUserInteractionEnabled(false);
  EXPECT_FALSE(b->sendTouchUpInside());
  EXPECT_EQ(taps, 1);

  // The two pictures differ in colour, so a single pixel tells which one is shown.
  auto normal = Picture::make(2, 2, 0xFFFFFFFFu), pressed = Picture::make(2, 2, 0xFFD9D9D9u);
  b->setBackgroundImage(normal, ControlState::Normal);
  b->setBackgroundImage(pressed, ControlState::Highlighted);
  EXPECT_EQ(b->currentBackgroundImage()->pixel(0, 0), 0xFFFFFFFFu);
  b->setHighlighted(true);
  EXPECT_EQ(b->currentBackgroundImage()->pixel(0, 0), 0xFFD9D9D9u);
  // The highlight is still on, so this also checks that disabled wins over highlighted: the
  // fallback is the normal picture, not the pressed one.
  b->setEnabled(false);  // no disabled picture: the normal one
  EXPECT_EQ(b->currentBackgroundImage()->pixel(0, 0), 0xFFFFFFFFu);
}

TEST_F(UIKitTest, AFieldWithAnInputViewAnnouncesTheKeyboard) {
  // The height matters below: a hidden keyboard starts at y = 568, and one 216 high ends at 568 -
  // 216 = 352.
  Device::setScreenBounds({320, 568});
  std::vector<std::pair<std::string, std::string>> seen;
  auto& center = NotificationCenter::defaultCenter();
  auto show = center.addObserver(kKeyboardWillShowNotification, [&](const Notification& n) {
    // Both frames are joined into one string, so a single comparison covers start and end; a
    // missing key shows up as an empty part.
    seen.emplace_back(n.name, n.userInfo.string(kKeyboardFrameBeginUserInfoKey).value_or("") + "|" +
                                  n.userInfo.string(kKeyboardFrameEndUserInfoKey).value_or(""));
  });
  auto hide = center.addObserver(kKeyboardWillHideNotification, [&](const Notification& n) {
    seen.emplace_back(n.name, n.userInfo.string(kKeyboardFrameBeginUserInfoKey).value_or(""));
  });
  TextField plain, keyed;
  keyed.inputView = std::make_shared<View>(Rect{0, 0, 320, 216});
  EXPECT_TRUE(plain.becomeFirstResponder());
  // A field without an input view takes the focus but posts no keyboard notice.
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(keyed.becomeFirstResponder());  // takes the focus from the plain field
  EXPECT_FALSE(plain.isFirstResponder());
  EXPECT_TRUE(keyed.resignFirstResponder());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, kKeyboardWillShowNotification);
  EXPECT_EQ(seen[0].second, "0,568,320,216|0,352,320,216");
  EXPECT_EQ(seen[1].first, kKeyboardWillHideNotification);
  // Hiding begins at the frame where showing ended.
  EXPECT_EQ(seen[1].second, "0,352,320,216");
  EXPECT_EQ(keyboardFrameFromText("0,568,320,216"), (Rect{0, 568, 320, 216}));
  // The text must hold four numbers and nothing after them: three numbers fail, and so does a
  // trailing letter.
  EXPECT_FALSE(keyboardFrameFromText("0,568,320"));
  EXPECT_FALSE(keyboardFrameFromText("0,568,320,216x"));
  // The default center outlives this test and the handlers hold `seen` by reference, so handlers
  // left registered could write to a destroyed vector.
  center.removeObserver(show);
  center.removeObserver(hide);
}

TEST_F(UIKitTest, AnimationsSetValuesAtOnceAndCompleteOnTheClock) {
  View v;
  bool done = false;
  // The changes run inside this call, which is why alpha reads 0.25 before the clock moves; just
  // the completion waits. It stores the flag it is given, so a true `done` also means the
  // animation finished.
  animateWithDuration(0.2, 0, AnimationCurve::EaseOut, [&] { v.setAlpha(0.25); }, [&](bool f) { done = f; });
  EXPECT_EQ(v.alpha(), 0.25);
  EXPECT_EQ(Animations::running(), 1u);
  // 199 ms is one short of the 0.2 s duration, and the next step lands exactly on 200 ms, which
  // must already count as the end.
  advance(199ms);
  EXPECT_FALSE(done);
  advance(1ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(Animations::running(), 0u);
  ASSERT_EQ(Animations::log().size(), 1u);
  EXPECT_EQ(Animations::log()[0].duration, 0.2);
  EXPECT_EQ(Animations::log()[0].curve, AnimationCurve::EaseOut);
  EXPECT_TRUE(Animations::log()[0].finished);
}

struct Fade : AnimatedTransitioning {
  bool presenting;
  // Points into the Presented that made this animator, which must outlive it.
  std::vector<std::string>* events;
  Fade(bool p, std::vector<std::string>* e) : presenting(p), events(e) {}
  double transitionDuration(TransitionContext&) override { return 0.25; }
  void animateTransition(const std::shared_ptr<TransitionContext>& ctx) override {
    events->push_back(presenting ? "animate-in" : "animate-out");
    if (presenting) {
      // Placing the incoming view is the animator's task; the presenting controller supplies just
      // the container.
      ctx->containerView()->addSubview(ctx->toViewController()->view());
    } else {
      // The presenting view is the container's ancestor: the insert is refused, no cycle.
      ctx->containerView()->insertSubviewBelow(ctx->toViewController()->view(),
                                               ctx->fromViewController()->view().get());
    }
    // The presenting controller owns the context, and the waiting completion holds it weakly, so
    // it does nothing if the context has gone. The animation has no changes to make and serves as
    // a 0.25 s delay before completeTransition.
    std::weak_ptr<TransitionContext> weak = ctx;
    animateWithDuration(0.25, 0, AnimationCurve::EaseOut, {}, [weak](bool finished) {
      if (auto c = weak.lock()) c->completeTransition(finished);
    });
  }
};

// Acts as its own transitioning delegate. The animators write to the same list as the appearance
// hooks, so the order between the two can be checked.
struct Presented : ViewController, ViewControllerTransitioningDelegate {
  std::vector<std::string> events;
  Presented() { transitioningDelegate = this; }
  std::shared_ptr<AnimatedTransitioning> animationControllerForPresented(ViewController&, ViewController&,
                                                                         ViewController&) override {
    return std::make_shared<Fade>(true, &events);
  }
  std::shared_ptr<AnimatedTransitioning> animationControllerForDismissed(ViewController&) override {
    return std::make_shared<Fade>(false, &events);
  }
  void viewWillAppear(bool) override { events.push_back("willAppear"); }
  void viewDidAppear(bool) override { events.push_back("didAppear"); }
  void viewWillDisappear(bool) override { events.push_back("willDisappear"); }
  void viewDidDisappear(bool) override { events.push_back("didDisappear"); }
};

TEST_F(UIKitTest, ATransitioningDelegateAnimatesPresentationAndDismissal) {
  auto root = std::make_shared<ViewController>();
  auto p = std::make_shared<Presented>();
  root->presentViewController(p, true);
  EXPECT_EQ(root->presentedViewController(), p);
  // willAppear comes before the animator starts, and didAppear is absent until the context
  // completes.
  EXPECT_EQ(p->events, (std::vector<std::string>{"willAppear", "animate-in"}));
  ASSERT_TRUE(root->transitionContext());
  // A plain pointer is enough, since the root's view keeps the container alive after the context
  // is released.
  View* container = root->transitionContext()->containerView().get();
  EXPECT_EQ(p->view()->superview(), container);
  EXPECT_EQ(container->superview(), root->view().get());
  advance(250ms);
  EXPECT_EQ(p->events.back(), "didAppear");
  EXPECT_FALSE(root->transitionContext());

  root->dismissViewController(true);
  EXPECT_EQ(p->events.back(), "animate-out");
  EXPECT_EQ(root->presentedViewController(), p);  // until the animation ends
  advance(250ms);
  EXPECT_EQ(p->events.back(), "didDisappear");
  EXPECT_FALSE(root->presentedViewController());
  EXPECT_EQ(p->view()->superview(), nullptr);
  // The container must leave along with the presented view, or each animated round would leave an
  // empty view behind.
  EXPECT_TRUE(root->view()->subviews().empty());
  EXPECT_EQ(p->presentingViewController(), nullptr);

  // Without animation the delegate is not asked.
  root->presentViewController(p, false);
  EXPECT_EQ(p->view()->superview(), root->view().get());
  root->dismissViewController(false);
  EXPECT_EQ(p->view()->superview(), nullptr);
}

TEST_F(UIKitTest, NoViewBecomesItsOwnAncestor) {
  auto a = std::make_shared<View>(), b = std::make_shared<View>();
  a->addSubview(b);
  // Parents own their sub-views, so a cycle would keep both views alive for good and make walks up
  // the tree endless. Both ways of adding must refuse it.
  b->addSubview(a);
  b->insertSubviewBelow(a, nullptr);
  EXPECT_EQ(a->superview(), nullptr);
  EXPECT_TRUE(b->subviews().empty());
}

TEST_F(UIKitTest, LayoutResourcesComeFromTheirBuilders) {
  // The builder runs again for each load, so a change to one result's constraint leaves the other
  // at 12.
  NibRegistry::registerNib("Test", [] {
    NibContents n;
    n.root = std::make_shared<View>();
    n.views["label"] = std::make_shared<Label>();
    n.constraints["top"] = std::make_shared<LayoutConstraint>("label", "top", "root", "top", 12);
    return n;
  });
  auto one = NibRegistry::load("Test"), two = NibRegistry::load("Test");
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(one->view<Label>("label"));
  // Asking for a view under the wrong type gives null, just as a missing name does for
  // constraints.
  EXPECT_FALSE(one->view<Button>("label"));
  EXPECT_EQ(one->constraint("top")->constant, 12);
  one->constraint("top")->constant = 3;
  EXPECT_EQ(two->constraint("top")->constant, 12);  // each load is new
  EXPECT_FALSE(NibRegistry::load("Missing"));
  EXPECT_FALSE(one->constraint("missing"));
}

TEST_F(UIKitTest, AScreenshotDrawsEveryWindowAtScaleTwo) {
  Device::setScreenBounds({100, 80});
  // The window is not made key or visible: its constructor puts it on the window list.
  Window w(Rect{0, 0, 100, 80});
  w.setBackgroundColor(Color::white());
  auto square = std::make_shared<View>(Rect{10, 20, 5, 5});
  square->setBackgroundColor(Color{1, 0, 0, 1});
  w.addSubview(square);
  Picture shot = screenshot();
  ASSERT_EQ(shot.width(), 200);
  ASSERT_EQ(shot.height(), 160);
  // At scale 2 the square from (10, 20) to (15, 25) covers pixels 20 to 29 across and 40 to 49
  // down. The checks take its first and last pixels and a neighbour on either side.
  EXPECT_EQ(shot.pixel(20, 40), 0xFFFF0000u);
  EXPECT_EQ(shot.pixel(29, 49), 0xFFFF0000u);
  EXPECT_EQ(shot.pixel(19, 40), 0xFFFFFFFFu);
  EXPECT_EQ(shot.pixel(30, 49), 0xFFFFFFFFu);
  // A half-transparent view over it, and a view scaled about its centre.
  auto veil = std::make_shared<View>(Rect{0, 0, 100, 80});
  veil->setBackgroundColor(Color::black());
  veil->setAlpha(0.5);
  w.addSubview(veil);
  auto big = std::make_shared<View>(Rect{60, 40, 10, 10});
  big->setBackgroundColor(Color{0, 0, 1, 1});
  big->setTransform(AffineTransform::scale(2, 2));
  w.addSubview(big);
  shot = screenshot();
  // Half black over white leaves about 255 * 0.5 = 128 in the red channel; the tolerance allows
  // for rounding.
  EXPECT_NEAR(static_cast<int>((shot.pixel(0, 0) >> 16) & 255), 128, 2);
  // The centre is (65, 45), so doubling spreads the view from 55 to 75 across and 35 to 55 down.
  // Point (56, 36) falls inside and (54, 34) outside.
  EXPECT_EQ(shot.pixel(2 * 56, 2 * 36), 0xFF0000FFu);  // grown 5 points past its frame
  EXPECT_NE(shot.pixel(2 * 54, 2 * 34), 0xFF0000FFu);
}

}  // namespace
