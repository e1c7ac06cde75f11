/*
 * Checks the overlay by calling its drawing routine directly and reading back the recorded
 * operations and the sub-views it leaves. Each test sets the screen size and system version before
 * drawing, since the geometry depends on them. Timers are driven by advancing a virtual clock and
 * then draining the main loop, so delays of many seconds are checked without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "app/camera/CameraOverlayView.h"
#include "app/camera/testsupport/CameraTestSupport.h"
#include "app/testsupport/TestSupport.h"
#include "platform/graphics/drawing_context.h"
#include "platform/ui/touch.h"

using plat::DrawOp;
using plat::Rect;

namespace {

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::resetMainThread();
    clock = testsupport::useVirtualClock();
    writeCameraPictures(app.root() / "bundle");
  }
  // Device values are global and read during a drawing, so this has to come before draw().
  void screen(double w, double h, const char* version) {
    plat::Device::setScreenBounds({w, h});
    plat::Device::setSystemVersion(version);
  }
  // The operations of one drawing.
  std::vector<DrawOp> draw(CameraOverlayView& o) {
    // A fresh context per call keeps one drawing's operations apart from the next. For the video
    // kind the call also replaces sub-views, so a view found before it may be gone after.
    plat::DrawingContext ctx({o.frame().width, o.frame().height}, false, 1);
    ctx.setRecording(true);
    o.drawRect(ctx, o.bounds());
    return ctx.operations();
  }
  // A multiset, so that a doubled view shows up. The band's labels are not direct sub-views and
  // stay out.
  std::multiset<int> tags(const CameraOverlayView& o) {
    std::multiset<int> out;
    for (auto& v : o.subviews()) out.insert(v->tag());
    return out;
  }
  testsupport::TempApp app;
  std::shared_ptr<plat::VirtualClock> clock;
};

std::vector<DrawOp> ofKind(const std::vector<DrawOp>& ops, DrawOp::Kind k) {
  std::vector<DrawOp> out;
  for (auto& o : ops)
    if (o.kind == k) out.push_back(o);
  return out;
}

TEST_F(OverlayTest, ShortScreensCentreOnTheirOwnHeightAndShift) {
  struct Case {
    float sh;
    double v;
    float wantH, wantS;
  } cases[] = {{568, 9, 426, 0}, {480, 7.1, 480, 40}, {480, 6.1, 384, 0}, {480, 5.1, 430, 0}, {667, 6.1, 426, 0}};
  // 568 is the first height left alone, so 426 stays. At 480 points system 6 gives 480 - 96 = 384
  // and system 5 gives 480 - 50 = 430; the last row shows that the version has no say on a tall
  // screen.
  for (const auto& c : cases) {
    auto [h, s] = CameraOverlayView::shortScreenAdjustment(426, c.sh, c.v);
    EXPECT_EQ(h, c.wantH) << c.sh << " " << c.v;
    EXPECT_EQ(s, c.wantS) << c.sh << " " << c.v;
  }
  // Drawn: the face frame's top edge on a 480-point screen of system 7 moves up by 40.
  screen(320, 480, "7.1");
  // The overlay's own height of 367 must not count: the edge is expected at 240 - 142.22 - 40 =
  // 57.78.
  auto o = std::make_shared<CameraOverlayView>(Rect{0, 40, 320, 367}, "face");
  auto strokes = ofKind(draw(*o), DrawOp::Kind::Stroke);
  ASSERT_EQ(strokes.size(), 1u);
  EXPECT_NEAR(strokes[0].segments[0].first.y, 240 - 4 * 320.0 / 9 - 40, 1e-3);
}

TEST_F(OverlayTest, TheCardFrameItsCornersTheDimmedSurroundAndTheHint) {
  screen(320, 568, "9.0");
  auto o = std::make_shared<CameraOverlayView>(Rect{0, 69, 320, 426}, "front");
  auto ops = draw(*o);
  auto strokes = ofKind(ops, DrawOp::Kind::Stroke);
  ASSERT_EQ(strokes.size(), 1u);
  EXPECT_EQ(strokes[0].lineWidth, 2);
  EXPECT_EQ(strokes[0].color, (plat::Color{0, 1, 0, 1}));
  // Two lines per corner in drawing order: top left 0 and 1, top right 2 and 3, bottom right 4 and
  // 5, bottom left 6 and 7. The frame is 266.67 by 400 around (160, 213), hence edges at 26.67,
  // 293.33, 13 and 413.
  const auto& seg = strokes[0].segments;
  ASSERT_EQ(seg.size(), 8u);
  EXPECT_NEAR(seg[0].first.x, 26.67, 0.01);
  EXPECT_NEAR(seg[0].first.y, 13, 1e-4);
  EXPECT_NEAR(seg[0].second.y, 63, 1e-4);
  EXPECT_NEAR(seg[2].first.x, 293.33, 0.01);
  EXPECT_NEAR(seg[4].first.y, 413, 1e-4);
  EXPECT_NEAR(seg[7].second.y, 363, 1e-4);
  auto fills = ofKind(ops, DrawOp::Kind::Fill);
  ASSERT_EQ(fills.size(), 4u);
  // Top, left, right and bottom, as drawn; 13 + 400 + 13 fills the height of 426.
  const Rect want[4] = {{0, 0, 320, 13}, {0, 13, 26.6667, 400}, {293.333, 13, 26.6667, 400}, {0, 413, 320, 13}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(fills[i].rect.x, want[i].x, 1e-3) << i;
    EXPECT_NEAR(fills[i].rect.y, want[i].y, 1e-3) << i;
    EXPECT_NEAR(fills[i].rect.width, want[i].width, 1e-3) << i;
    EXPECT_NEAR(fills[i].rect.height, want[i].height, 1e-3) << i;
    EXPECT_NEAR(fills[i].color.alpha, 0.3, 1e-6);
  }
  auto pictures = ofKind(ops, DrawOp::Kind::Picture);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].text, "alert.png");
  EXPECT_NEAR(pictures[0].rect.x, 276.67, 0.01);
  EXPECT_EQ(pictures[0].rect.y, 70);
  EXPECT_EQ(pictures[0].rect.width, 15);
  EXPECT_EQ(pictures[0].rect.height, 286);
  // The hint: drawn in a system turned a quarter clockwise, 30 points from the left edge.
  auto texts = ofKind(ops, DrawOp::Kind::Text);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "请确保身份证边框完整、字迹清晰");
  EXPECT_EQ(texts[0].rect.y, -30);
  EXPECT_NEAR(texts[0].ctm[1], 1, 1e-9);   // rotated by pi/2
  EXPECT_NEAR(texts[0].ctm[2], -1, 1e-9);
  // Along the turned x axis the text's middle is expected at 215, whatever width the font gives
  // it.
  EXPECT_NEAR(texts[0].rect.x + texts[0].rect.width / 2, (568 - 138 - 0) / 2.0, 0.5);
  EXPECT_EQ(texts[0].font, plat::Font::boldSystemFont(16));
  // The narrow frame.
  o->rifImg = true;
  // rifImg is read at drawing time, so the same overlay can change frames: now 213.33 by 320, with
  // its left at 53.33 and its top at 53.
  auto narrow = ofKind(draw(*o), DrawOp::Kind::Stroke);
  EXPECT_NEAR(narrow[0].segments[0].first.x, 320.0 / 6, 1e-3);
  EXPECT_NEAR(narrow[0].segments[0].first.y, 213 - 160, 1e-3);
  camtest::saveShot(*o, "overlay-card");
}

TEST_F(OverlayTest, FaceDashesFollowTheWidth) {
  screen(320, 568, "9.0");
  struct Case {
    double w;
    // Dash plus gap in whole points: for 414, (276 + 5) / 15 = 18.73 is cut to 18.
    int m;
  } cases[] = {{320, 14}, {375, 17}, {414, 18}};
  for (const auto& c : cases) {
    auto o = std::make_shared<CameraOverlayView>(Rect{0, 69, c.w, 426}, "face");
    auto strokes = ofKind(draw(*o), DrawOp::Kind::Stroke);
    ASSERT_EQ(strokes.size(), 1u);
    const auto& seg = strokes[0].segments;
    // 20 dashes left, 15 top, 20 right and 15 bottom, so the rows start at 0, 20, 35 and 55.
    ASSERT_EQ(seg.size(), 70u);
    EXPECT_NEAR(seg[1].first.y - seg[0].first.y, c.m, 1e-3) << c.w;
    EXPECT_NEAR(seg[0].second.y - seg[0].first.y, c.m - 5, 1e-3) << c.w;
    EXPECT_NEAR(seg[0].first.x, c.w / 6, 1e-3);
    EXPECT_NEAR(seg[20].first.y, 213 - 4 * c.w / 9, 1e-3);      // the top edge
    EXPECT_NEAR(seg[35].first.x, 5 * c.w / 6, 1e-3);            // the right edge, from the bottom up
    EXPECT_NEAR(seg[35].first.y, 213 + 4 * c.w / 9, 1e-3);
    EXPECT_LT(seg[36].first.y, seg[35].first.y);
    EXPECT_TRUE(ofKind(draw(*o), DrawOp::Kind::Fill).empty());  // nothing dimmed
    if (c.w == 320) {
      camtest::saveShot(*o, "overlay-face");
    }
  }
  // Another kind draws nothing and adds nothing.
  auto none = std::make_shared<CameraOverlayView>(Rect{0, 0, 320, 400}, "other");
  EXPECT_TRUE(draw(*none).empty());
  EXPECT_TRUE(none->subviews().empty());
}

TEST_F(OverlayTest, VideoPagesBuildAndRemoveTheirTaggedViews) {
  screen(320, 568, "9.0");
  auto o = std::make_shared<CameraOverlayView>(Rect{0, 40, 320, 426}, "video");
  o->msg = {"我自愿开户"};
  auto ops = draw(*o);
  EXPECT_EQ(tags(*o), (std::multiset<int>{10001, 10002, 10003}));
  auto pictures = ofKind(ops, DrawOp::Kind::Picture);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].rect, (Rect{5, 120, 310, 52}));
  for (auto& v : o->subviews()) {
    if (v->tag() == 10001) {
      EXPECT_EQ(v->frame(), (Rect{0, 306, 320, 60}));
      ASSERT_EQ(v->subviews().size(), 3u);
      auto* row = dynamic_cast<plat::Label*>(v->subviews()[2].get());
      EXPECT_EQ(row->tag(), 12);
      EXPECT_EQ(row->text, "3、大声朗读顶部文字    \t4、保持面部在取景框");
      EXPECT_EQ(row->frame(), (Rect{7, 40, 306, 20}));
    }
    if (v->tag() == 10003) {
      EXPECT_EQ(v->frame(), (Rect{5, 382, 310, 66}));
    }
    if (auto* t = dynamic_cast<TouchTextView*>(v.get())) {
      EXPECT_EQ(t->text, "我自愿开户");
      EXPECT_FALSE(t->editable);
      EXPECT_EQ(t->delegate, o.get());
    }
  }
  camtest::saveShot(*o, "overlay-video-page0");

  o->page = 1;
  o->flag = 0;
  draw(*o);
  auto t1 = tags(*o);
  EXPECT_EQ(t1.count(10001), 0u);
  EXPECT_EQ(t1.count(10003), 0u);
  EXPECT_EQ(t1.count(10002), 1u);
  ASSERT_TRUE(o->titleLable && o->kuangImage);
  EXPECT_EQ(o->kuangImage->frame(), (Rect{20, 122, 280, 317}));
  EXPECT_EQ(o->titleLable->text, "请将头部放入绿框中");
  camtest::saveShot(*o, "overlay-video-page1");
  draw(*o);  // again: one frame (the latch is set)
  // The second drawing finds flag at 1, so it neither removes nor adds a frame. The text view
  // alone is replaced, which keeps the count at 3.
  int frames = 0;
  for (auto& v : o->subviews()) frames += v == o->kuangImage;
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(o->subviews().size(), 3u);  // title, frame, text

  o->page = 2;
  o->flag = 0;  // the page change clears the latch
  // Page 2 builds nothing, and flag at 0 lets this drawing take down the frame left from page 1;
  // at 1 it would stay.
  draw(*o);
  EXPECT_TRUE(o->subviews().empty());
  EXPECT_FALSE(o->titleLable);

  // Without a text the view shows nothing instead of reading an element that is not there.
  o->page = 0;
  o->msg.clear();
  draw(*o);
  for (auto& v : o->subviews()) {
    if (auto* t = dynamic_cast<TouchTextView*>(v.get())) {
      EXPECT_EQ(t->text, "");
    }
  }
}

TEST_F(OverlayTest, TheFaceFrameGoesElevenAndAHalfSecondsAfterTheRecordingStarts) {
  screen(320, 568, "9.0");
  auto o = std::make_shared<CameraOverlayView>(Rect{0, 40, 320, 426}, "video");
  o->msg = {"text"};
  o->page = 1;
  draw(*o);
  o->beginVideo();
  // One element in msg gives 5 + 6.5 = 11.5 s, so the clock stops 100 ms short and then lands on
  // it. The 0.4 s nudge comes due on the way and leaves the frame alone.
  clock->advance(std::chrono::milliseconds(11400));
  plat::MainLoop::main().drain();
  EXPECT_TRUE(o->titleLable);
  clock->advance(std::chrono::milliseconds(100));
  plat::MainLoop::main().drain();
  EXPECT_FALSE(o->titleLable);
  EXPECT_FALSE(o->kuangImage);
  EXPECT_FALSE(o->repetTimer);
}

TEST_F(OverlayTest, AnOverlayDroppedWhileItsTimersRunIsNeverCalledBack) {
  screen(320, 568, "9.0");
  std::weak_ptr<CameraOverlayView> weak;
  {
    auto o = std::make_shared<CameraOverlayView>(Rect{0, 40, 320, 426}, "video");
    o->msg = {"text"};
    o->page = 1;
    draw(*o);  // starts the 0.4 s nudge
    o->beginVideo();
    weak = o;
    // At 0.3 s neither the nudge (0.4 s) nor the removal (11.5 s) is due, so both are pending when
    // the overlay goes.
    clock->advance(std::chrono::milliseconds(300));
    plat::MainLoop::main().drain();
  }  // a picture was picked: the flow drops the overlay
  EXPECT_TRUE(weak.expired());
  clock->advance(std::chrono::seconds(20));
  // 20 s is past both times. Weak pointers alone would prevent a call on the overlay, but the
  // destructor also invalidates the timers, so nothing is left to run.
  EXPECT_EQ(plat::MainLoop::main().drain(), 0u);
}

TEST_F(OverlayTest, TheTextToReadKeepsItsScrollIndicatorVisibleAndNeverEdits) {
  screen(320, 568, "9.0");
  auto o = std::make_shared<CameraOverlayView>(Rect{0, 40, 320, 426}, "video");
  o->msg = {"a long text"};
  draw(*o);
  // A plain pointer to a view the overlay owns. Each drawing replaces that view, so it is looked
  // up again after each draw.
  TouchTextView* text = nullptr;
  for (auto& v : o->subviews())
    if (v->tag() == 10002) text = dynamic_cast<TouchTextView*>(v.get());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->scrollIndicator()->alpha(), 0);
  // The timer nudge after 0.4 s.
  clock->advance(std::chrono::milliseconds(400));
  plat::MainLoop::main().drain();
  EXPECT_EQ(text->contentOffset(), (plat::Point{0, 5}));
  EXPECT_EQ(text->scrollIndicator()->alpha(), 1);
  // A touch.
  draw(*o);
  for (auto& v : o->subviews())
    if (v->tag() == 10002) text = dynamic_cast<TouchTextView*>(v.get());
  text->editable = true;  // even an editable one is refused by the overlay
  // The clock has not moved since this view was built, so the nudge cannot account for the
  // indicator; the end of the tap does. textViewShouldBeginEditing refuses the edit.
  plat::Touch::tap(*text, {5, 5});
  EXPECT_FALSE(text->isEditing());
  EXPECT_EQ(text->scrollIndicator()->alpha(), 1);
  // The end of a scroll.
  draw(*o);
  for (auto& v : o->subviews())
    if (v->tag() == 10002) text = dynamic_cast<TouchTextView*>(v.get());
  // Another new view whose nudge is still pending, so the alpha checked below comes from
  // scrollViewDidEndDecelerating.
  text->endDecelerating({0, 33});
  EXPECT_EQ(text->contentOffset(), (plat::Point{0, 33}));
  EXPECT_EQ(text->scrollIndicator()->alpha(), 1);
}

}  // namespace
