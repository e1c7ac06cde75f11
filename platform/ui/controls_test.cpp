/*
 * Exercises view rendering, buttons, text views and toolbars through their public calls. Each test
 * first binds the main loop to the thread it runs on. Builder adds a sub-view during drawing, and
 * Recorder counts the questions and notices a text view sends to its delegate.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/core/main_loop.h"
#include "platform/graphics/drawing_context.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/button.h"
#include "platform/ui/text_view.h"
#include "platform/ui/touch.h"
#include "platform/ui/view_renderer.h"

using namespace plat;

namespace {

// Adds a green child while it is drawn, the way a drawing routine builds sub-views.
class Builder : public View {
 public:
  using View::View;
  void drawRect(DrawingContext& ctx, Rect) override {
    ctx.fillRect({0, 0, 2, 2}, Color{0, 0, 1, 1});
    // Drawing again must not add a second child.
    if (subviews().empty()) {
      auto child = std::make_shared<View>(Rect{5, 5, 5, 5});
      child->setBackgroundColor(Color{0, 1, 0, 1});
      child->setTag(7);
      addSubview(child);
    }
  }
};

TEST(ViewRendering, DrawRectRunsBeforeTheSubviewsItMakesAreDrawnAndBordersAreDrawn) {
  MainLoop::main().bindToCurrentThread();
  auto v = std::make_shared<Builder>(Rect{0, 0, 20, 20});
  v->setBorderColor(Color{1, 0, 0, 1});
  v->setBorderWidth(2);
  DrawingContext ctx({20, 20}, false, 1);
  renderView(*v, ctx);
  Picture p = ctx.image();
  // This pixel lies in both the 2-wide border and the blue 2 by 2 square, so red proves that the
  // border is painted later.
  EXPECT_EQ(p.pixel(1, 1), 0xFFFF0000u);   // border over the own drawing
  // The child covers 5 up to 10 in both directions, so 7, 7 is inside it.
  EXPECT_EQ(p.pixel(7, 7), 0xFF00FF00u);   // the child made by drawRect, drawn in the same pass
  // Outside the child, the square and the border, so nothing has painted here.
  EXPECT_EQ(p.pixel(15, 10), 0u);
  ASSERT_EQ(v->subviews().size(), 1u);
  EXPECT_EQ(v->subviews()[0]->tag(), 7);
}

TEST(ViewRendering, ImageViewsShowTheirPictureUprightByItsOrientation) {
  MainLoop::main().bindToCurrentThread();
  auto pic = Picture::make(2, 1, 0xFF0000FFu);
  pic->setPixel(1, 0, 0xFFFF0000u);  // stored: blue, red
  // The frame is 1 by 2 because the quarter turn swaps the picture's 2 by 1 size; the left pixel,
  // blue, ends up on top.
  auto iv = std::make_shared<ImageView>(std::nullopt, Rect{0, 0, 1, 2});
  iv->setPicture(pic->withScaleAndOrientation(1, 3));  // shown a quarter turn clockwise
  DrawingContext ctx({1, 2}, false, 1);
  renderView(*iv, ctx);
  EXPECT_EQ(ctx.image().pixel(0, 0), 0xFF0000FFu);
  EXPECT_EQ(ctx.image().pixel(0, 1), 0xFFFF0000u);
}

TEST(Controls, ButtonsHaveTitlesColoursPicturesAndTargetsPerStateAndEvent) {
  MainLoop::main().bindToCurrentThread();
  auto b = std::make_shared<Button>(Rect{0, 0, 64, 54});
  b->setTitle(std::string("取消"), ControlState::Normal);
  b->setTitleColor(Color::white(), ControlState::Normal);
  b->setTitleColor(Color{0.5, 0.5, 0.5, 1}, ControlState::Highlighted);
  EXPECT_EQ(b->currentTitle(), "取消");
  b->setHighlighted(true);
  EXPECT_EQ(b->currentTitle(), "取消");  // falls back to the normal title
  EXPECT_EQ(b->currentTitleColor()->red, 0.5);
  b->setHighlighted(false);
  EXPECT_EQ(b->currentTitleColor(), Color::white());
  b->setImage(Picture::make(3, 3), ControlState::Normal);
  EXPECT_TRUE(b->imageForState(ControlState::Normal));
  // The per-state getter reports only what was set for that state, without the fallback that
  // currentTitle has.
  EXPECT_FALSE(b->imageForState(ControlState::Highlighted));

  int a = 0, c = 0, down = 0, plain = 0;
  // Only the address of owner matters; it identifies the target when removing.
  const int owner = 0;
  b->addTarget(&owner, "a", ControlEvent::TouchUpInside, [&](Button&) { ++a; });
  b->addTarget(&owner, "c", ControlEvent::TouchUpInside, [&](Button&) { ++c; });
  b->addTarget(&owner, "d", ControlEvent::TouchDown, [&](Button&) { ++down; });
  b->addTouchUpInside([&](Button&) { ++plain; });
  // Neither the touch-down target nor the plain action is counted.
  EXPECT_EQ(b->targets(ControlEvent::TouchUpInside).size(), 2u);
  b->sendTouchUpInside();
  b->removeTarget(&owner, "a", ControlEvent::TouchUpInside);
  b->sendActions(ControlEvent::TouchUpInside);
  b->sendActions(ControlEvent::TouchDown);
  // The first tap runs a, c and the plain action; with a removed, the second event runs only c and
  // the plain action. Touch-down reaches d alone.
  EXPECT_EQ(a, 1);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(down, 1);
  EXPECT_EQ(plain, 2);
  b->setEnabled(false);
  EXPECT_FALSE(b->sendActions(ControlEvent::TouchDown));
}

// With allow left false, the delegate refuses each request to edit.
struct Recorder : TextViewDelegate {
  bool allow = false;
  int asked = 0, rested = 0;
  bool textViewShouldBeginEditing(TextView&) override {
    ++asked;
    return allow;
  }
  void scrollViewDidEndDecelerating(TextView&) override { ++rested; }
};

TEST(Controls, TextViewsAskTheirDelegateAndCarryAFadedScrollIndicator) {
  MainLoop::main().bindToCurrentThread();
  auto parent = std::make_shared<View>(Rect{0, 0, 320, 200});
  auto tv = std::make_shared<TextView>(Rect{0, 0, 320, 115}, Size{320, 115});
  parent->addSubview(tv);
  Recorder d;
  tv->delegate = &d;
  ASSERT_EQ(tv->subviews().size(), 1u);
  auto* indicator = dynamic_cast<ImageView*>(tv->subviews()[0].get());
  ASSERT_TRUE(indicator);
  EXPECT_EQ(indicator->autoresizingMask(), 1u);
  EXPECT_EQ(indicator->alpha(), 0);
  EXPECT_TRUE(tv->usesTextLayoutStack());
  Touch::tap(*tv, {10, 10});
  EXPECT_EQ(d.asked, 1);
  // The tap did ask, but the refusal keeps editing from starting.
  EXPECT_FALSE(tv->isEditing());
  tv->editable = false;
  Touch::tap(*tv, {10, 10});
  EXPECT_EQ(d.asked, 1);  // a view that cannot be edited does not ask
  // Must both notify the delegate and leave the content at the given offset.
  tv->endDecelerating({0, 30});
  EXPECT_EQ(d.rested, 1);
  EXPECT_EQ(tv->contentOffset(), (Point{0, 30}));
}

TEST(Controls, ToolbarsShareTheirWidthBetweenFlexibleSpaces) {
  MainLoop::main().bindToCurrentThread();
  auto bar = std::make_shared<Toolbar>(Rect{0, 0, 320, 70});
  auto l = std::make_shared<View>(Rect{0, 0, 64, 54});
  auto m = std::make_shared<View>(Rect{0, 0, 64, 64});
  auto r = std::make_shared<View>(Rect{0, 0, 64, 54});
  bar->setItems({BarButtonItem::custom(l), BarButtonItem::flexibleSpace(), BarButtonItem::custom(m),
                 BarButtonItem::flexibleSpace(), BarButtonItem::custom(r)});
  // Flexible spaces take up width but add no sub-views.
  EXPECT_EQ(bar->subviews().size(), 3u);
  EXPECT_EQ(l->frame(), (Rect{12, 8, 64, 54}));
  // The views use 192 and the margins 24 of 320, leaving 104, or 52 per space: x is 12 + 64 + 52 =
  // 128, and y is (70 - 64) / 2 = 3.
  EXPECT_EQ(m->frame(), (Rect{128, 3, 64, 64}));
  // 128 + 64 + 52 = 244; the view ends at 308, one margin short of 320.
  EXPECT_EQ(r->frame(), (Rect{244, 8, 64, 54}));
}

}  // namespace
