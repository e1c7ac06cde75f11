/*
 * Draws one of three guides over the camera picture, chosen by picType, working out the geometry
 * afresh each time from the frame, the screen size and the system version. The card and face
 * guides are plain drawing; the video guide also swaps sub-views in and out, following page and
 * flag as they stand at that drawing. msg has to be filled before drawing and before beginVideo,
 * which derives the face frame's countdown from it. Timers reach the overlay through weak
 * pointers, so it must be owned by a shared_ptr for them to act.
 */
#include "app/camera/CameraOverlayView.h"

#include <chrono>
#include <cmath>

#include "platform/device/device.h"
#include "platform/graphics/drawing_context.h"
#include "platform/ui/image_named.h"

namespace {

const plat::Color kGreen{0, 1, 0, 1};
const plat::Color kDim{0, 0, 0, 0.3f};

float screenWidth() { return static_cast<float>(plat::Device::screenBounds().width); }
float screenHeight() { return static_cast<float>(plat::Device::screenBounds().height); }

}  // namespace

void showScrollIndicator(plat::TextView& textView) {
  for (const auto& v : textView.subviews())
    if (v->autoresizingMask() == 1 && dynamic_cast<plat::ImageView*>(v.get())) v->setAlpha(1);
}

void TouchTextView::touchesEnded(const std::vector<plat::Touch>& touches) {
  plat::TextView::touchesEnded(touches);
  showScrollIndicator(*this);
}

CameraOverlayView::CameraOverlayView(plat::Rect frame, std::string kind) : View(frame), picType(std::move(kind)) {
  setBackgroundColor(plat::Color{0, 0, 0, 0});
  eventArray = {"注意事项", "1、保持光线明亮环境安静  2、保持眼镜不要反光",
                "3、大声朗读顶部文字    \t4、保持面部在取景框"};
}

// Either timer may be null, as removeRectBord clears its own. The callbacks hold weak pointers and
// would find nothing, but invalidating keeps dead timers from staying scheduled.
CameraOverlayView::~CameraOverlayView() {
  if (repetTimer) repetTimer->invalidate();
  if (runTimer_) runTimer_->invalidate();
}

// Screens of 568 points and up keep the overlay's own height, unshifted. Shorter ones ignore that
// height: at 480 points, system 7 gives {480, 40}, system 6 {384, 0} and system 5 {430, 0}.
std::pair<float, float> CameraOverlayView::shortScreenAdjustment(float ownHeight, float sh, double v) {
  float h = ownHeight, s = 0;
  if (sh < 568) {
    h = sh;
    if (v >= 7) s = 40;
    else if (v >= 6) h = sh - 96;
    else h = sh - 50;
  }
  return {h, s};
}

void CameraOverlayView::drawRect(plat::DrawingContext& c, plat::Rect) {
  if (picType == "front" || picType == "back") drawCard(c);
  else if (picType == "face") drawFace(c);
  else if (picType == "video") drawVideo(c);
}

void CameraOverlayView::drawCard(plat::DrawingContext& c) {
  const float W = static_cast<float>(frame().width);
  auto [H, s] = shortScreenAdjustment(static_cast<float>(frame().height), screenHeight(),
                                      plat::Device::systemVersionValue());
  // Both frames keep the ratio 2:3 and depend on the width alone: at 320 points the wide one is
  // 266.67 by 400, the narrow one 213.33 by 320.
  float bw = 5 * W / 6, bh = 5 * W / 4;
  if (rifImg) bw = 2 * W / 3, bh = W;
  const float left = W / 2 - bw / 2, right = W / 2 + bw / 2;
  const float top = H / 2 - bh / 2 - s, bottom = H / 2 + bh / 2 - s;
  c.setFillColor(kDim);
  c.setStrokeColor(kGreen);
  c.setLineWidth(2);
  const float L = 50;
  auto seg = [&](float x0, float y0, float x1, float y1) {
    c.moveTo(x0, y0);
    c.lineTo(x1, y1);
  };
  seg(left, top, left, top + L);
  seg(left, top, left + L, top);
  seg(right, top, right - L, top);
  seg(right, top, right, top + L);
  seg(right, bottom, right - L, bottom);
  seg(right, bottom, right, bottom - L);
  seg(left, bottom, left + L, bottom);
  seg(left, bottom, left, bottom - L);
  c.strokePath();
  // The four bands touch but do not overlap, since a second coat of the translucent black would
  // show darker. The right one reuses left as its width because the frame is centred; the bottom
  // height is H - bottom, so the shift is added back there.
  c.fillRect({0, 0, W, top});
  c.fillRect({0, top, left, bh});
  c.fillRect({right, top, left, bh});
  c.fillRect({0, bottom, W, H / 2 - bh / 2 + s});
  // Centred on the frame's middle (143 is half of 286) and 10 points right of the narrow frame's
  // edge. At W 320 it spans 276.67 to 291.67, just inside the wide frame's edge at 293.33.
  const plat::Rect strip{5 * W / 6 + 10, H / 2 - 143 - s, 15, 286};
  if (auto alert = plat::imageNamed("alert.png")) c.drawPicture(*alert, strip, 1, "alert.png");
  else c.drawPicture(plat::Picture(), strip, 1, "alert.png");
  drawText3(c, "请确保身份证边框完整、字迹清晰", W, H);
}

void CameraOverlayView::drawText3(plat::DrawingContext& c, const std::string& text, float, float) {
  const plat::Font font = plat::Font::boldSystemFont(16);
  const plat::Size size = plat::boundingSizeForText(text, {0, 0}, font);
  const float tw = static_cast<float>(size.width);
  const float sh = screenHeight();
  const float m = sh < 568 ? 36 : 138;
  const float a = plat::Device::systemVersionValue() < 9 ? 44 : 0;
  // After the quarter turn x runs down the screen, so this centres the text along the height: 568
  // points with system 9 give a middle of (568 - 138 - 0) / 2 = 215.
  const float x = (sh - m - a) / 2 - tw / 2;
  c.saveState();
  c.translate(0, 0);
  c.rotate(M_PI / 2);
  // Once turned, y = -30 lands 30 points from the left edge, and the letters' height extends from
  // there towards that edge.
  c.drawText(text, {x, -30, tw, size.height}, font, plat::Color::white());
  c.restoreState();
}

void CameraOverlayView::drawFace(plat::DrawingContext& c) {
  const float W = static_cast<float>(frame().width);
  auto [H, s] = shortScreenAdjustment(static_cast<float>(frame().height), screenHeight(),
                                      plat::Device::systemVersionValue());
  c.setStrokeColor(kGreen);
  c.setLineWidth(1);
  // A dash plus its 5-point gap, cut to whole points. The added 5 allows for the last of 15 dashes
  // needing no gap: at W 320, 218.33 / 15 gives 14, so dashes are 9 long and the top row covers
  // 205 of 213.33 points.
  const int m = static_cast<int>((2 * W / 3 + 5) / 15);
  const float xl = W / 6, xr = 5 * W / 6;
  const float top = H / 2 - 4 * W / 9 - s, bottom = H / 2 + 4 * W / 9 - s;
  for (int k = 0; k < 20; ++k) {
    c.moveTo(xl, top + k * m);
    c.lineTo(xl, top + k * m + m - 5);
  }
  for (int k = 0; k < 15; ++k) {
    c.moveTo(xl + k * m, top);
    c.lineTo(xl + k * m + m - 5, top);
  }
  for (int k = 0; k < 20; ++k) {
    c.moveTo(xr, bottom - k * m);
    c.lineTo(xr, bottom - (k * m + m - 5));
  }
  for (int k = 0; k < 15; ++k) {
    c.moveTo(xr - k * m, bottom);
    c.lineTo(xr - (k * m + m - 5), bottom);
  }
  c.strokePath();
}

// Looks among direct sub-views, so the band's labels go with their band. It walks a list taken
// beforehand, because removal changes the view's own.
void CameraOverlayView::removeTagged(int tag) {
  auto subviews = this->subviews();
  for (auto& v : subviews)
    if (v->tag() == tag) {
      auto inner = v->subviews();
      for (auto& i : inner) i->removeFromSuperview();
      v->removeFromSuperview();
    }
}

void CameraOverlayView::drawVideo(plat::DrawingContext& c) {
  const float W = static_cast<float>(frame().width);
  const float sw = screenWidth(), sh = screenHeight();
  c.setFillColor(kDim);
  // flag is the face frame's latch: 1 keeps the frame through redraws, another value takes it down
  // here. A page change therefore has to clear flag as well as set page.
  if (titleLable && flag != 1) {
    titleLable->removeFromSuperview();
    if (kuangImage) kuangImage->removeFromSuperview();
    titleLable.reset();
    kuangImage.reset();
  }
  removeTagged(kTextTag);
  removeTagged(kPromptTag);
  if (page == 0) {
    const plat::Rect prompt{W / 2 - 155, 120, 310, 52};
    if (auto p = plat::imageNamed("nvl-video-prompt")) c.drawPicture(*p, prompt, 1, "nvl-video-prompt");
    else c.drawPicture(plat::Picture(), prompt, 1, "nvl-video-prompt");
    msgIndex = 0;
    auto start = std::make_shared<plat::ImageView>(std::nullopt, plat::Rect{W / 2 - 155, sh - 186, 310, 66});
    start->setImage(plat::imageNamed("nvl_videostart_prompt"));
    start->setTag(kPromptTag);
    addSubview(start);
    auto band = std::make_shared<plat::View>(plat::Rect{0, sh - 262, W, 60});
    band->setBackgroundColor(kDim);
    band->setTag(kBandTag);
    for (int i = 0; i < 3; ++i) {
      auto label = std::make_shared<plat::Label>(plat::Rect{7, 20.0 * i, W - 14, 20});
      label->text = eventArray[i];
      label->setTag(10 + i);
      label->textAlignment = plat::TextAlignment::Left;
      label->font = plat::Font::named("Arial", 14);
      label->textColor = plat::Color::white();
      band->addSubview(label);
    }
    addSubview(band);
  }
  if (page > 1) return;
  if (page == 1) {
    removeTagged(kBandTag);
    removeTagged(kPromptTag);
  }
  c.fillRect({0, 0, W, 115});
  // The latch stays set after removeRectBord, so later drawings of page 1 do not bring the frame
  // back until flag returns to 0.
  if (page == 1 && flag == 0) {
    flag = 1;
    kuangImage = std::make_shared<plat::ImageView>(std::nullopt, plat::Rect{20, 122, sw - 40, sh - 251});
    kuangImage->setImage(plat::imageNamed("kuang.png"));
    kuangImage->contentMode = plat::ImageView::ContentMode::ScaleToFill;
    titleLable = std::make_shared<plat::Label>(plat::Rect{20, 120, sw - 40, 50});
    titleLable->text = "请将头部放入绿框中";
    titleLable->textAlignment = plat::TextAlignment::Center;
    titleLable->font = plat::Font::named("Arial", 16);
    titleLable->textColor = plat::Color{0, 1, 0, 1};
    addSubview(titleLable);
    addSubview(kuangImage);
  }
  const bool seven = plat::Device::systemVersionValue() >= 7.0;
  std::shared_ptr<TouchTextView> text = seven
      ? std::make_shared<TouchTextView>(plat::Rect{0, 0, W, 115}, plat::Size{W, 115})
      : std::make_shared<TouchTextView>(plat::Rect{0, 0, W, 115});
  text->setTag(kTextTag);
  text->delegate = this;
  text->setBackgroundColor(plat::Color::clear());
  text->textColor = plat::Color::white();
  text->font = plat::Font::systemFont(18);
  text->editable = false;
  text->textAlignment = plat::TextAlignment::Left;
  text->setUserInteractionEnabled(true);
  // The flow stores the whole text as one element; without one the view stays empty.
  text->text = msg.empty() ? std::string() : msg[0];
  addSubview(text);
  if (seven) {
    // Each drawing makes a new text view, so a pending nudge gives way to one timed for the newest
    // view.
    if (runTimer_) runTimer_->invalidate();
    std::weak_ptr<View> weak = weak_from_this();
    runTimer_ = plat::MainLoop::main().scheduleTimer(std::chrono::milliseconds(400), false, [weak](plat::Timer&) {
      if (auto self = std::static_pointer_cast<CameraOverlayView>(weak.lock())) self->run();
    });
  }
}

void CameraOverlayView::beginVideo() {
  const auto delay = std::chrono::milliseconds(static_cast<long long>((5.0 * msg.size() + 6.5) * 1000));
  std::weak_ptr<View> weak = weak_from_this();
  // The previous timer is not cancelled: it fires on its own.
  repetTimer = plat::MainLoop::main().scheduleTimer(delay, false, [weak](plat::Timer&) {
    if (auto self = std::static_pointer_cast<CameraOverlayView>(weak.lock())) self->removeRectBord();
  });
}

// titleLable stands for both views, since they are made and dropped together. The timer is cleared
// too, so a null repetTimer means no countdown is held.
void CameraOverlayView::removeRectBord() {
  if (titleLable) {
    titleLable->removeFromSuperview();
    if (kuangImage) kuangImage->removeFromSuperview();
    titleLable.reset();
    kuangImage.reset();
  }
  if (repetTimer) {
    repetTimer->invalidate();
    repetTimer.reset();
  }
}

void CameraOverlayView::run() {
  for (const auto& v : subviews())
    if (v->tag() == kTextTag)
      if (auto* tv = dynamic_cast<plat::TextView*>(v.get())) {
        tv->setContentOffset({0, 5}, false);
        showScrollIndicator(*tv);
        return;
      }
}

void CameraOverlayView::scrollViewDidEndDecelerating(plat::TextView& scrollView) {
  for (const auto& v : subviews())
    if (v->tag() == kTextTag)
      if (auto* tv = dynamic_cast<plat::TextView*>(v.get())) {
        tv->setContentOffset(scrollView.contentOffset(), false);
        showScrollIndicator(*tv);
        return;
      }
}

void CameraOverlayView::touchesEnded(const std::vector<plat::Touch>& touches) { View::touchesEnded(touches); }
