/*
 * Checks the completion blocks by tapping buttons in code, and the text field inset by comparing
 * rectangles. The alert tests clear the shared alert list first, so leftovers of other tests do
 * not count.
 */
#include <gtest/gtest.h>

#include "app/CompletionBlocks.h"
#include "app/TextFieldInset.h"
#include "platform/ui/text_field.h"
#include "platform/ui/window.h"

namespace {
std::shared_ptr<plat::AlertView> makeAlert() {
  return std::make_shared<plat::AlertView>(std::string("t"), std::string("m"), nullptr,
                                           std::string("cancel"), std::vector<std::string>{"ok"});
}
}  // namespace

TEST(CompletionBlocks, AlertBlockGetsTheIndexAndANewBlockReplacesTheOld) {
  plat::Alerts::clear();
  auto plain = makeAlert();
  showCompleteAlertView(plain, nullptr);  // no block: only shown
  ASSERT_TRUE(plain->isVisible());
  EXPECT_TRUE(plain->tap(1));  // nothing to call

  auto alert = makeAlert();
  std::vector<std::string> calls;
  // Attached under an unrelated key, so the size of 1 below can only be the new block.
  alert->associatedObjects().set(&calls, std::make_shared<int>(1));  // something else attached
  showCompleteAlertView(alert, [&](int i) { calls.push_back("first " + std::to_string(i)); });
  EXPECT_EQ(alert->associatedObjects().size(), 1u);  // every earlier object was dropped
  ASSERT_TRUE(alert->tap(0));
  // The alert is shown again after its first tap. Only the second block may run now, which the two
  // recorded entries confirm.
  showCompleteAlertView(alert, [&](int i) { calls.push_back("second " + std::to_string(i)); });
  ASSERT_TRUE(alert->tap(1));
  EXPECT_EQ(calls, (std::vector<std::string>{"first 0", "second 1"}));
}

TEST(CompletionBlocks, ActionSheetShowsInTheKeyWindow) {
  plat::Alerts::clear();
  plat::Window window(plat::Rect{0, 0, 320, 568});
  // The sheet is shown in the key window, so one has to exist before the call.
  window.makeKeyAndVisible();
  auto sheet = std::make_shared<plat::ActionSheet>(std::nullopt, nullptr, std::string("取消"),
                                                   std::nullopt,
                                                   std::vector<std::string>{"拍照", "相册"});
  int tapped = -1;
  showCompleteActionSheet(sheet, [&](int i) { tapped = i; });
  EXPECT_EQ(sheet->shownInView(), &window);
  ASSERT_TRUE(sheet->tap(2));
  EXPECT_EQ(tapped, 2);
}

TEST(TextFieldInset, EveryTextFieldDrawsFivePointsIn) {
  installTextFieldInset();
  plat::TextField field(plat::Rect{10, 10, 200, 40});
  plat::TextField secure(plat::Rect{0, 0, 100, 30});
  secure.secureTextEntry = true;
  // Five points go on each side: x moves from 0 to 5 and the width shrinks from 200 to 190.
  EXPECT_EQ(field.textRectForBounds(field.bounds()), (plat::Rect{5, 0, 190, 40}));
  EXPECT_EQ(field.editingRectForBounds(field.bounds()), (plat::Rect{5, 0, 190, 40}));
  EXPECT_EQ(secure.textRectForBounds(secure.bounds()), (plat::Rect{5, 0, 90, 30}));
  // A width of 8 cannot give up 10 points, so it stops at 0 instead of turning negative.
  EXPECT_EQ(textFieldInsetRect(plat::Rect{0, 0, 8, 8}), (plat::Rect{5, 0, 0, 8}));
}
