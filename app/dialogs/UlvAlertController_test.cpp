/*
 * Drives the alert as an application would, presenting it in a real window and touching its rows,
 * buttons and fields, then checks the geometry, the handlers that ran and the dismissal. Time
 * comes from a virtual clock, so animations move on only when a test advances it. A recording
 * field stands in for the secure keyboard and logs the set-up calls it receives. The fixture
 * renews the window, clock and animation log for each test, and its helpers build and present an
 * alert in a standard way.
 */
#include "app/dialogs/UlvAlertController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/dialogs/testsupport/RecordingSecureField.h"
#include "app/TextFieldInset.h"
#include "app/testsupport/TestSupport.h"
#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/device/device.h"
#include "platform/graphics/font.h"
#include "platform/ui/animation.h"
#include "platform/ui/view_renderer.h"
#include "platform/ui/window.h"

using namespace std::chrono_literals;
namespace ts = testsupport;

namespace {

// Supplies a 320 by 568 window with an empty root controller, from which the tests present their
// alerts. The expected positions below follow from that size.
class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::resetMainThread();
    // The clock is in place before any animation starts, so durations are measured on it rather
    // than in real time.
    clock = ts::useVirtualClock();
    // Has to precede the first text field, since fields come from this factory.
    RecordingSecureField::install();
    // Tests count log entries from 0, so those of an earlier test must go.
    plat::Animations::clearLog();
    window = std::make_unique<plat::Window>(plat::Rect{0, 0, 320, 568});
    root = std::make_shared<plat::ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
  }
  void TearDown() override {
    // The factory is shared by the whole process; an empty one takes the recording field out
    // again.
    SecureInputField::setFactory({});
    window.reset();
  }
  // Moving the clock is not enough: the main loop must be drained for the due callbacks to run.
  void advance(std::chrono::milliseconds ms) {
    clock->advance(ms);
    plat::MainLoop::main().drain();
  }
  // Builds an alert with a fixed title and message. Each action made here appends its title to
  // handled when it runs, so the tests can check which handlers ran, how often and in what order.
  std::shared_ptr<UlvAlertController> make(int style, int fields, std::vector<std::pair<const char*, int>> actions) {
    auto a = UlvAlertController::alertControllerWithTitle("Title", "Message", style);
    // Keeps the plain picture of the screen; the picture test switches the blur back on.
    a->enabledBlurEffect = false;
    // These four come before the fields, because a field takes them over when it is added.
    a->queryRand = "R";
    a->pergeCert = "KEY";
    a->debitSignname = "SIG";
    a->ulvalertFlag = "F";
    for (int i = 0; i < fields; ++i) a->addTextFieldWithConfigurationHandler(nullptr);
    for (auto& [t, s] : actions)
      a->addAction(UlvAlertAction::actionWithTitle(std::string(t), s, [this, t = std::string(t)](UlvAlertAction&) {
        handled.push_back(t);
      }));
    return a;
  }
  // Presents with the animation and lets it finish.
  void present(const std::shared_ptr<UlvAlertController>& a) {
    root->presentViewController(a, true);
    // 250 ms is the full length of the presentation, so viewDidAppear has run when this returns.
    advance(250ms);
  }
  // The titles in display order, with an empty string for an action that has none.
  static std::vector<std::string> titles(const UlvAlertController& a) {
    std::vector<std::string> out;
    for (auto& x : a.actions()) out.push_back(x->title.value_or(""));
    return out;
  }

  std::shared_ptr<plat::VirtualClock> clock;
  std::unique_ptr<plat::Window> window;
  std::shared_ptr<plat::ViewController> root;
  std::vector<std::string> handled;
};

// Adds actions one at a time in several orders and compares the resulting list. In the second case
// [C, D] is swapped to [D, C], then X gives [D, C, X] and a swap to [D, X, C].
TEST_F(AlertTest, TheCancelActionAlwaysEndsTheListAndComesOnce) {
  constexpr int D = UlvAlertActionStyleDefault, C = UlvAlertActionStyleCancel, X = UlvAlertActionStyleDestructive;
  struct Row {
    std::vector<std::pair<const char*, int>> in;
    std::vector<std::string> out;
    bool throws;
  };
  // The last case adds a second cancel action: it must throw and leave the list with the first one
  // only.
  const Row rows[] = {
      {{{"C", C}, {"D", D}}, {"D", "C"}, false},
      {{{"C", C}, {"D", D}, {"X", X}}, {"D", "X", "C"}, false},
      {{{"D", D}, {"C", C}, {"D2", D}}, {"D", "D2", "C"}, false},
      {{{"C", C}, {"C2", C}}, {"C"}, true},
  };
  for (const Row& r : rows) {
    auto a = make(UlvAlertControllerStyleAlert, 0, {});
    bool threw = false;
    for (auto& [t, s] : r.in) {
      // The try is inside the loop, so a refused action does not stop the rest of the row from
      // being added.
      try {
        a->addAction(UlvAlertAction::actionWithTitle(std::string(t), s, nullptr));
      } catch (const InternalInconsistencyException& e) {
        threw = true;
        EXPECT_STREQ(e.name(), "NSInternalInconsistencyException");
        EXPECT_EQ(e.reason(), "UlvAlertController can only have one action with a style of UlvAlertActionStyleCancel");
      }
    }
    EXPECT_EQ(threw, r.throws);
    EXPECT_EQ(titles(*a), r.out);
  }
}

// Checks that a sheet refuses fields without changing its list, then that an alert sets up its
// fields in a fixed order and stacks them when shown.
TEST_F(AlertTest, TextFieldsBelongToAlertsAndAreSetUpInOrder) {
  auto sheet = make(UlvAlertControllerStyleActionSheet, 0, {});
  try {
    sheet->addTextFieldWithConfigurationHandler(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const InternalInconsistencyException& e) {
    EXPECT_EQ(e.reason(), "Text fields can only be added to an alert controller of style UlvAlertControllerStyleAlert");
  }
  EXPECT_TRUE(sheet->textFields().empty());

  auto a = make(UlvAlertControllerStyleAlert, 0, {{"OK", UlvAlertActionStyleDefault}});
  int configured = 0;
  for (int i = 0; i < 3; ++i)
    a->addTextFieldWithConfigurationHandler([&](SecureInputField& f) {
      ++configured;
      // At configuration time the field still sits at the origin; its row position comes only with
      // the presentation.
      EXPECT_EQ(f.frame(), (plat::Rect{0, 0, 234, 35}));
    });
  EXPECT_EQ(configured, 3);
  ASSERT_EQ(a->textFields().size(), 3u);
  // Works only because the factory installed in SetUp makes the fields.
  auto* f = dynamic_cast<RecordingSecureField*>(a->textFields()[0].get());
  ASSERT_NE(f, nullptr);
  // The log shows both values and order: length limits first, then the flag, keyboard type and
  // keys, then the appearance. The handler here makes no calls of its own, so these are the
  // defaults alone.
  EXPECT_EQ(f->calls, (std::vector<std::string>{"maxLength 6", "minLength 6", "flag F", "keyboardType 1",
                                               "serverRandom R", "publicKey KEY SIG 0", "alignment 0",
                                               "textColor black", "clearButton 1", "border 3",
                                               "placeholder 用户请输入密码"}));
  present(a);
  for (size_t i = 0; i < 3; ++i) {
    // Fields lie at y = 0, 35 and 70, without gaps between them.
    EXPECT_EQ(a->textFields()[i]->frame(), (plat::Rect{0, 35.0 * static_cast<double>(i), 234, 35}));
    EXPECT_EQ(a->textFields()[i]->superview(), a->textFieldContentView.get());
  }
  // Three fields of 35.
  EXPECT_EQ(a->textFieldHeightConstraint->constant, 105);
}

// Recomputes the header and table heights from the constants and compares them with the laid-out
// frames, once with a field and once without.
TEST_F(AlertTest, AlertGeometryFollowsTheResourceConstants) {
  for (int fields : {1, 0}) {
    SCOPED_TRACE(fields);
    auto a = make(UlvAlertControllerStyleAlert, fields, {{"OK", UlvAlertActionStyleDefault}});
    // Read before presenting, because an alert without fields has this constant set to 0 when it
    // appears.
    const double fieldGap = a->textFieldSuperviewConstraint->constant;
    present(a);
    const double expectedTitle =
        plat::boundingSizeForText("Title", {234, 0}, plat::Font::named("HelveticaNeue-Bold", 16)).height;
    EXPECT_EQ(a->titleHeightConstraint->constant, expectedTitle);
    EXPECT_GT(expectedTitle, 0);
    EXPECT_EQ(a->textFieldSuperviewConstraint->constant, fields ? fieldGap : 0);
    // The same sum as in viewWillAppear. The gap above the fields counts even without fields; only
    // the gap below them drops out.
    const double h = a->superviewTitleConstraint->constant + a->titleHeightConstraint->constant +
                     a->titleMessageConstraint->constant + a->messageHeightConstraint->constant +
                     a->messageTextFieldConstraint->constant + 35.0 * fields +
                     (fields ? fieldGap : 0);
    EXPECT_EQ(a->tableViewHeader->frame().height, h);
    // One row: 44 - 1 = 43 on top of the header.
    EXPECT_EQ(a->tableViewHeightConstraint->constant, h + 43);
    EXPECT_EQ(a->tableView->frame().height, h + 43);
    EXPECT_EQ(a->tableView->numberOfRows(), 1);
    EXPECT_EQ(a->tableView->headerView(), a->tableViewHeader.get());
    // Dismissed without animation, so the root is free for the next alert of the loop.
    root->dismissViewController(false);
  }
}

// Follows a sheet through its whole life: hidden below the screen, sliding in, resting, and
// sliding out after the cancel button is touched.
TEST_F(AlertTest, AnActionSheetSlidesInWithItsCancelButtonBelowTheRows) {
  // The cancel action is added in the middle, yet it becomes the button and A and B are the two
  // rows.
  auto a = make(UlvAlertControllerStyleActionSheet, 0,
                {{"A", UlvAlertActionStyleDefault}, {"Cancel", UlvAlertActionStyleCancel},
                 {"B", UlvAlertActionStyleDestructive}});
  // Presented without advancing the clock, so the checks below see the sheet before its slide.
  root->presentViewController(a, true);
  const double height = a->tableViewContainerHeightConstraint->constant;
  const double h = a->tableViewHeader->frame().height;
  // Two rows of 44, then 52 for the gap and the button: h + 139.5 in all.
  EXPECT_EQ(height, h + 2 * 44 + 52 - 0.5);
  EXPECT_EQ(a->tableViewContainerWidthConstraint->constant, 320 - 16);
  EXPECT_EQ(a->tableViewContarinerSuperviewConstraint->constant, -height);
  // 568 - (-height) - height = 568.
  EXPECT_EQ(a->tableViewContainer->frame().y, 568);  // below the bottom edge
  EXPECT_EQ(a->tableView->numberOfRows(), 2);
  ASSERT_TRUE(a->cancelButton());
  const plat::Rect table = a->tableView->frame(), button = a->cancelButton()->frame();
  EXPECT_EQ(button.height, 44);
  // The gap of 8 and the button's 44 together make the 52 reserved under the table.
  EXPECT_EQ(button.y, table.y + table.height + 8);
  EXPECT_EQ(button.width, table.width);
  EXPECT_EQ(a->cancelButton()->title, "Cancel");
  EXPECT_EQ(a->cancelButton()->superview(), a->tableViewContainer.get());
  EXPECT_EQ(a->cancelButton()->backgroundImage(plat::ControlState::Normal)->pixel(0, 0), 0xFFFFFFFFu);
  // 217 is D9 in hexadecimal, after an opaque FF for alpha.
  EXPECT_EQ(a->cancelButton()->backgroundImage(plat::ControlState::Highlighted)->pixel(0, 0), 0xFFD9D9D9u);
  EXPECT_EQ(a->cancelButton()->font, plat::Font::named("HelveticaNeue-Bold", 18));

  advance(250ms);  // presented: the slide starts
  EXPECT_EQ(a->tableViewContarinerSuperviewConstraint->constant, 8);
  // The frame already holds its end value while the animation is still running; only the log tells
  // whether it has finished.
  EXPECT_EQ(a->tableViewContainer->frame().y, 568 - 8 - height);
  auto log = plat::Animations::log();
  ASSERT_EQ(log.size(), 2u);  // the presentation, then the slide
  EXPECT_EQ(log[1].duration, 0.2);
  EXPECT_EQ(log[1].delay, 0);
  EXPECT_EQ(log[1].curve, plat::AnimationCurve::EaseOut);
  EXPECT_FALSE(log[1].finished);
  // Exactly the 0.2 seconds of the slide.
  advance(200ms);
  EXPECT_TRUE(plat::Animations::log()[1].finished);

  // The cancel button: its handler once, then the slide out and the dismissal.
  EXPECT_TRUE(a->cancelButton()->sendTouchUpInside());
  EXPECT_EQ(handled, std::vector<std::string>{"Cancel"});
  // The slide out is set up within the touch itself, before any time passes.
  EXPECT_EQ(a->tableViewContarinerSuperviewConstraint->constant, -height);
  // Still presented, because the dismissal needs its own 250 ms.
  EXPECT_EQ(root->presentedViewController(), a);
  advance(250ms);
  EXPECT_FALSE(root->presentedViewController());
}

// Checks the order after a touch: handler, deselection, fade, and removal only when the animation
// ends.
TEST_F(AlertTest, ATouchedRowRunsItsHandlerOnceThenTheAlertGoes) {
  auto a = make(UlvAlertControllerStyleAlert, 0, {{"A", UlvAlertActionStyleDefault}, {"B", UlvAlertActionStyleCancel}});
  present(a);
  ASSERT_EQ(a->tableView->numberOfRows(), 2);
  // In alert style the cancel action is a normal row, here the second, so it can be touched in the
  // table.
  EXPECT_TRUE(a->tableView->touchRow(1));
  EXPECT_EQ(handled, std::vector<std::string>{"B"});
  EXPECT_FALSE(a->tableView->indexPathForSelectedRow());  // deselected at once
  EXPECT_EQ(a->view()->alpha(), 0);  // fading out
  // Stops 1 ms short of the 250, to show that the alert is still presented until the full time has
  // gone by.
  advance(249ms);
  EXPECT_EQ(root->presentedViewController(), a);
  advance(1ms);
  EXPECT_FALSE(root->presentedViewController());
  // The handler must not run a second time as the alert leaves.
  EXPECT_EQ(handled.size(), 1u);
}

// Uses a sheet, so that one alert covers both a disabled row and a disabled cancel button, beside
// an enabled row that must still work.
TEST_F(AlertTest, DisabledRowsAndADisabledCancelButtonIgnoreTouches) {
  auto a = make(UlvAlertControllerStyleActionSheet, 0, {});
  // Not made through the helper, because enabled and the colours have to be set before the alert
  // appears.
  auto off = UlvAlertAction::actionWithTitle("off", UlvAlertActionStyleDefault, [&](UlvAlertAction&) { handled.push_back("off"); });
  off->enabled = false;
  auto cancel = UlvAlertAction::actionWithTitle("cancel", UlvAlertActionStyleCancel, [&](UlvAlertAction&) { handled.push_back("cancel"); });
  cancel->enabled = false;
  auto pressed = UlvAlertAction::actionWithTitle("on", UlvAlertActionStyleDefault, nullptr);  // no handler
  pressed->highlightedColor = plat::Color{1, 0, 0, 1};
  pressed->normalColor = plat::Color{0, 1, 0, 1};
  a->addAction(off);
  // Added between the two others; the list still ends with it, so rows 0 and 1 are "off" and "on".
  a->addAction(cancel);
  a->addAction(pressed);
  present(a);
  ASSERT_EQ(a->tableView->numberOfRows(), 2);
  auto* label = a->tableView->cellForRow(0)->contentView()->descendantsOfType<plat::Label>().front();
  EXPECT_EQ(label->textColor, a->disabledRowColor());
  EXPECT_EQ(a->disabledRowColor(), (plat::Color{131 / 255.0, 131 / 255.0, 131 / 255.0, 1}));
  // The cell takes no touches, so the table refuses the row and the alert remains open for the
  // checks that follow.
  EXPECT_FALSE(a->tableView->touchRow(0));
  EXPECT_FALSE(a->cancelButton()->sendTouchUpInside());
  EXPECT_EQ(a->cancelButton()->titleColor, a->disabledRowColor());
  EXPECT_TRUE(handled.empty());
  // The enabled row: its colours; no handler, still dismissed.
  EXPECT_EQ(a->tableView->cellForRow(1)->backgroundColor(), (plat::Color{0, 1, 0, 1}));
  ASSERT_TRUE(a->tableView->cellForRow(1)->selectedBackgroundView);
  EXPECT_EQ(a->tableView->cellForRow(1)->selectedBackgroundView->backgroundColor(), (plat::Color{1, 0, 0, 1}));
  EXPECT_TRUE(a->tableView->touchRow(1));
  advance(250ms);
  EXPECT_FALSE(root->presentedViewController());
}

// Gives a field a keyboard 216 high and checks that the box moves with it, then that Return closes
// the alert.
TEST_F(AlertTest, TheKeyboardLiftsTheBoxAndTheReturnKeyDismisses) {
  auto a = make(UlvAlertControllerStyleAlert, 1, {{"OK", UlvAlertActionStyleDefault}});
  present(a);
  auto& field = *a->textFields()[0];
  field.inputView = std::make_shared<plat::View>(plat::Rect{0, 0, 320, 216});
  // Taken as the reference, so the check does not depend on the height of the box.
  const double centred = a->tableViewContainer->frame().y;
  EXPECT_TRUE(field.becomeFirstResponder());
  EXPECT_EQ(a->tableViewContainerBottomSpaceConstraint->constant, 216);
  // The box is centred in the space that is left, so it moves by half of 216.
  EXPECT_EQ(a->tableViewContainer->frame().y, centred - 108);
  EXPECT_TRUE(field.resignFirstResponder());
  EXPECT_EQ(a->tableViewContainerBottomSpaceConstraint->constant, 0);

  // The field takes focus again, as the previous lines gave it up and Return needs a focused
  // field.
  EXPECT_TRUE(field.becomeFirstResponder());
  EXPECT_TRUE(field.pressReturn());
  EXPECT_FALSE(field.isFirstResponder());
  advance(250ms);
  EXPECT_FALSE(root->presentedViewController());
  // Return dismisses without choosing an action, so OK's handler has not run.
  EXPECT_TRUE(handled.empty());
  // The fields outlive the dismissal with the controller.
  EXPECT_EQ(a->textFields().size(), 1u);
}

// Right after the presentation starts, the view already has its end values, with the movement
// recorded in the log.
TEST_F(AlertTest, ThePresentationFadesInFromAZoomAndOutAgain) {
  auto a = make(UlvAlertControllerStyleAlert, 0, {{"OK", UlvAlertActionStyleDefault}});
  root->presentViewController(a, true);
  EXPECT_TRUE(a->animation()->isPresenting);
  EXPECT_EQ(a->view()->frame(), (plat::Rect{0, 0, 320, 568}));
  EXPECT_EQ(a->view()->alpha(), 1);  // the animation's end values
  EXPECT_TRUE(a->view()->transform().isIdentity());
  ASSERT_EQ(plat::Animations::log().size(), 1u);
  EXPECT_EQ(plat::Animations::log()[0].duration, 0.25);
  EXPECT_EQ(plat::Animations::log()[0].curve, plat::AnimationCurve::EaseOut);
  advance(250ms);
  root->dismissViewController(true);
  // The same animation object now has the other direction, and the view's alpha is at the end of
  // the fade.
  EXPECT_FALSE(a->animation()->isPresenting);
  EXPECT_EQ(a->view()->alpha(), 0);
}

// Presents one controller twice with the same status bar orientation and changes only the system
// version, so the difference in frame comes from the version alone.
TEST_F(AlertTest, BeforeVersion8InLandscapeThePresentationTakesTheTurnedScreen) {
  plat::Device::setSystemVersion("7.0");
  plat::Device::setStatusBarOrientation(4);
  auto a = make(UlvAlertControllerStyleAlert, 0, {{"OK", UlvAlertActionStyleDefault}});
  root->presentViewController(a, true);
  // Width and height are exchanged compared with the 320 by 568 window.
  EXPECT_EQ(a->view()->frame(), (plat::Rect{0, 0, 568, 320}));
  plat::Device::setSystemVersion("8.0");
  advance(250ms);
  // Without animation, so the same controller can be presented again at once.
  root->dismissViewController(false);
  root->presentViewController(a, true);
  EXPECT_EQ(a->view()->frame(), (plat::Rect{0, 0, 320, 568}));
}

// Checks what a new alert and a new action hold before anyone changes them.
TEST_F(AlertTest, DefaultsByStyle) {
  auto alert = UlvAlertController::alertControllerWithTitle("t", "m", UlvAlertControllerStyleAlert);
  auto sheet = UlvAlertController::alertControllerWithTitle("t", "m", UlvAlertControllerStyleActionSheet);
  // 7 is neither style: no layout is loaded, but the colours and fonts are still filled in.
  auto other = UlvAlertController::alertControllerWithTitle("t", "m", 7);
  const plat::Color grey{143 / 255.0, 143 / 255.0, 143 / 255.0, 1};
  EXPECT_TRUE(alert->hasLayout());
  EXPECT_TRUE(sheet->hasLayout());
  EXPECT_FALSE(other->hasLayout());
  EXPECT_EQ(alert->titleColor, plat::Color::black());
  EXPECT_EQ(alert->titleFont, plat::Font::named("HelveticaNeue-Bold", 16));
  EXPECT_EQ(alert->messageFont, plat::Font::named("HelveticaNeue", 14));
  EXPECT_EQ(sheet->titleColor, grey);
  EXPECT_EQ(sheet->titleFont, plat::Font::named("HelveticaNeue-Bold", 14));
  EXPECT_EQ(sheet->messageFont, plat::Font::named("HelveticaNeue", 13));
  EXPECT_EQ(other->messageColor, grey);
  EXPECT_EQ(alert->separatorColor, (plat::Color{231 / 255.0, 231 / 255.0, 233 / 255.0, 1}));
  EXPECT_EQ(alert->alpha, 0.5);
  EXPECT_TRUE(alert->enabledBlurEffect);
  EXPECT_EQ(alert->transitioningDelegate, alert.get());

  // Actions: the per-style tables, built once; a copy keeps what it should.
  auto d = UlvAlertAction::actionWithTitle("d", UlvAlertActionStyleDefault, nullptr);
  auto c = UlvAlertAction::actionWithTitle("c", UlvAlertActionStyleCancel, nullptr);
  auto x = UlvAlertAction::actionWithTitle("x", UlvAlertActionStyleDestructive, nullptr);
  EXPECT_EQ(d->font, plat::Font::named("HelveticaNeue", 18));
  EXPECT_EQ(c->font, plat::Font::named("HelveticaNeue-Bold", 18));
  EXPECT_EQ(d->titleColor, (plat::Color{0, 122 / 255.0, 1, 1}));
  EXPECT_EQ(x->titleColor, (plat::Color{1, 59 / 255.0, 48 / 255.0, 1}));
  EXPECT_TRUE(d->enabled);
  // Still 1 after several actions of three styles, so the tables are shared and not rebuilt for
  // each action.
  EXPECT_EQ(UlvAlertAction::tablesBuilt(), 1);
  x->enabled = false;
  x->normalColor = plat::Color::white();
  auto copy = x->copy();
  EXPECT_EQ(copy->title, "x");
  EXPECT_EQ(copy->style, UlvAlertActionStyleDestructive);
  EXPECT_FALSE(copy->enabled);
  EXPECT_EQ(copy->titleColor, x->titleColor);
  // The copy takes over title, style, enabled and title colour, but not the row's own background
  // colour.
  EXPECT_FALSE(copy->normalColor);
}

// Actions of a subclass keep their handler to themselves.
class OtherAction : public UlvAlertAction {
 public:
  using UlvAlertAction::UlvAlertAction;
};

// The controller compares the exact type, so touching a row with a derived action closes the alert
// without calling its handler.
TEST_F(AlertTest, OnlyPlainActionsRunTheirHandlers) {
  auto a = make(UlvAlertControllerStyleAlert, 0, {});
  int ran = 0;
  // Constructed directly, so that the object's type is the derived class.
  a->addAction(std::make_shared<OtherAction>(std::string("o"), UlvAlertActionStyleDefault,
                                             [&](UlvAlertAction&) { ++ran; }));
  present(a);
  EXPECT_TRUE(a->tableView->touchRow(0));
  advance(250ms);
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(root->presentedViewController());
}

// Renders a real page with the alert on top and checks single pixels of the result, then saves the
// picture to look at.
TEST_F(AlertTest, APictureOfThePresentedAlertOverAPage) {
  // Installed before the field is made; the last check of the test measures its effect.
  installTextFieldInset();
  // The page: a coloured band and a text under the alert.
  auto band = std::make_shared<plat::View>(plat::Rect{0, 0, 320, 64});
  band->setBackgroundColor(plat::Color{0.8, 0.1, 0.1, 1});
  root->view()->setBackgroundColor(plat::Color{0.95, 0.95, 0.9, 1});
  root->view()->addSubview(band);
  auto text = std::make_shared<plat::Label>(plat::Rect{20, 100, 280, 40});
  text->text = "Account opening";
  text->font = plat::Font::named("HelveticaNeue-Bold", 24);
  root->view()->addSubview(text);

  // Cancel is added first but ends up last, so the first row is OK, whose title is drawn in the
  // default blue.
  auto a = make(UlvAlertControllerStyleAlert, 1, {{"Cancel", UlvAlertActionStyleCancel}, {"OK", UlvAlertActionStyleDefault}});
  a->enabledBlurEffect = true;
  present(a);
  ASSERT_TRUE(a->imageView->image());
  // Pictures have two pixels for each point: 320 points make 640.
  EXPECT_EQ(a->imageView->image()->width(), 640);

  // The rows show their titles (blue text in the middle of the first row).
  const plat::Rect row0 = a->tableView->cellForRow(0)->frame();
  const plat::Rect boxFrame = a->tableViewContainer->frame();
  plat::Picture shot = plat::screenshot();
  ASSERT_EQ(shot.width(), 640);
  ASSERT_EQ(shot.height(), 1136);
  const plat::Rect box = a->tableViewContainer->frame();
  // Inside the box: white; outside: the dimmed page.
  EXPECT_EQ(shot.pixel(static_cast<int>(2 * (box.x + 5)), static_cast<int>(2 * (box.y + 5))), 0xFFFFFFFFu);
  EXPECT_NE(shot.pixel(10, 10), 0xFFFFFFFFu);
  // Pixel (10, 10) is point (5, 5), inside the band, which is 64 high; (10, 400) is point (5,
  // 200), on the plain page.
  EXPECT_NE(shot.pixel(10, 10), shot.pixel(10, 400));  // the band shows through

  bool blue = false;
  // Scans 61 pixels across the middle of the row and stops at the first blue one, since a single
  // pixel could fall between two letters.
  for (int dx = -30; dx <= 30 && !blue; ++dx) {
    std::uint32_t p = shot.pixel(static_cast<int>(2 * (boxFrame.x + row0.width / 2) + dx),
                                 static_cast<int>(2 * (boxFrame.y + row0.y + row0.height / 2)));
    // The lowest byte is blue and bits 16 to 23 are red; white fails on its high red.
    blue = (p & 255) > 200 && ((p >> 16) & 255) < 100;
  }
  EXPECT_TRUE(blue);
  // The secure field keeps the application's 5-point text inset.
  EXPECT_EQ(a->textFields()[0]->textRectForBounds({0, 0, 234, 35}), (plat::Rect{5, 0, 224, 35}));

  // Written below the directory the test runs in; a repeated run uses the same file name.
  std::filesystem::path dir = std::filesystem::current_path() / "test-output";
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / "alert-over-page.png";
  ASSERT_TRUE(plat::writePNG(shot, file));
  std::cout << "alert picture: " << file.string() << std::endl;
}

}  // namespace
