/*
 * Shows one picture above a toolbar, lets it be turned, and ends by handing it over or reporting a
 * cancel. show() has to run before the view appears, because viewWillAppear measures the stored
 * picture; viewDidLoad builds the toolbar that viewWillAppear then puts on top of the picture.
 * Turning replaces the stored picture and runs the same layout again. Both ways out meet in
 * close(), where closed_ lets one call through, the dismissal starts and the delegate is told
 * last.
 */
#include "app/camera/ImageCropViewController.h"

#include "app/AppLog.h"
#include "platform/core/main_loop.h"
#include "platform/device/device.h"
#include "platform/ui/view.h"

namespace {

constexpr double kStatusBar = 20;
const plat::Color kBackground{20 / 255.0, 20 / 255.0, 20 / 255.0, 1};
const plat::Color kGrey{0.5, 0.5, 0.5, 1};

plat::Font italic(double size) { return plat::Font::named("HelveticaNeue-Italic", size); }

std::shared_ptr<plat::Button> makeButton(const char* title, double size, plat::Rect frame) {
  auto b = std::make_shared<plat::Button>(frame);
  b->setBackgroundColor(plat::Color::clear());
  b->setTitle(std::string(title), plat::ControlState::Normal);
  b->setTitleColor(plat::Color::white(), plat::ControlState::Normal);
  b->setTitleColor(kGrey, plat::ControlState::Highlighted);
  b->font = italic(size);
  return b;
}

// From version 7 on a view reaches under the status bar, so positions counted within the
// application frame move down by 20 points.
double versionTop() { return plat::Device::systemVersionValue() >= 7.0 ? 20 : 0; }

}  // namespace

plat::Size ImageCropViewController::applicationFrame() {
  plat::ScreenBounds s = plat::Device::screenBounds();
  return {s.width, s.height - kStatusBar};
}

// A picture strictly smaller than the area on both sides keeps its size; otherwise the
// height-to-width ratios decide which side fills the area. For 300 x 500 in 320 x 478 the area's
// ratio 1.49 is below the picture's 1.67, so the height becomes 478 and the width 478 * 300 / 500
// = 286.8. Neither width may be zero, as both are divisors.
plat::Size ImageCropViewController::fitSize(float iw, float ih, float Aw, float a) {
  if (a > ih && Aw > iw) return {iw, ih};
  const float screen = a / Aw, picture = ih / iw;
  if (screen > picture) return {Aw, Aw * ih / iw};
  if (screen < picture) return {a * iw / ih, a};
  return {Aw, a};
}

void ImageCropViewController::show(plat::ViewController*, const plat::Picture& picture,
                                   std::weak_ptr<ImageCropViewControllerDelegate> d) {
  delegate = std::move(d);
  image = picture;
}

void ImageCropViewController::viewDidLoad() {
  view()->setBackgroundColor(kBackground);
  cancelButton = makeButton("取消", 22, {0, 0, 64, 54});
  okButton = makeButton("确定", 20, {0, 0, 64, 64});
  okButton->setClipsToBounds(true);
  okButton->setCornerRadius(30);
  okButton->setBorderColor(plat::Color::white());
  okButton->setBorderWidth(2);
  rotateButton = makeButton("旋转", 22, {0, 0, 64, 54});
  std::weak_ptr<ViewController> weak = weak_from_this();
  // Builds a tap handler from a member function. The buttons belong to the screen, so a handler
  // with a strong pointer would keep the screen alive in a cycle; the weak one is locked for the
  // call, and a tap after the screen is gone does nothing.
  auto act = [weak](void (ImageCropViewController::*what)()) {
    return [weak, what](plat::Button&) {
      if (auto self = std::static_pointer_cast<ImageCropViewController>(weak.lock())) ((*self).*what)();
    };
  };
  cancelButton->addTarget(this, "cancel:", plat::ControlEvent::TouchUpInside, act(&ImageCropViewController::cancel));
  okButton->addTarget(this, "ok:", plat::ControlEvent::TouchUpInside, act(&ImageCropViewController::ok));
  rotateButton->addTarget(this, "right:", plat::ControlEvent::TouchUpInside, act(&ImageCropViewController::right));
  auto item = [](std::shared_ptr<plat::Button> b, double size) {
    plat::BarButtonItem i = plat::BarButtonItem::custom(std::move(b));
    i.titleFont = italic(size);
    return i;
  };
  plat::Size app = applicationFrame();
  // On a 480-point screen from version 7 on, the top is 460 - 70 + 20 = 410, so the bar ends
  // exactly at the lower edge.
  toolbar = std::make_shared<plat::Toolbar>(plat::Rect{0, app.height - 70 + versionTop(), app.width, 70});
  toolbar->setItems({item(cancelButton, 22), plat::BarButtonItem::flexibleSpace(), item(okButton, 26),
                     plat::BarButtonItem::flexibleSpace(), item(rotateButton, 22)});
  if (plat::Device::systemVersionValue() >= 7.0) {
    toolbar->tintColor = plat::Color::white();
    toolbar->barTintColor = plat::Color::black();
    toolbar->setBackgroundColor(plat::Color::black());
  }
}

void ImageCropViewController::layoutPicture(double top) {
  plat::Size app = applicationFrame();
  const float a = static_cast<float>(app.height - 70);
  const float iw = static_cast<float>(image->pointWidth()), ih = static_cast<float>(image->pointHeight());
  plat::Size s = fitSize(iw, ih, static_cast<float>(app.width), a);
  plat::Rect frame{(static_cast<float>(app.width) - static_cast<float>(s.width)) / 2,
                   (a - static_cast<float>(s.height)) / 2 + top, s.width, s.height};
  // There is no image view before the first appearance; a turn made until then changes only the
  // stored picture.
  if (!imageView) return;
  imageView->setFrame(frame);
  imageView->setPicture(image);
}

void ImageCropViewController::viewWillAppear(bool) {
  if (!image || image->empty() || image->width() == 0 || image->height() == 0) {
    // Nothing to fit: the screen goes as if cancelled, once it is up.
    appLog("crop screen: a picture without pixels, cancelled");
    std::weak_ptr<ViewController> weak = weak_from_this();
    plat::MainLoop::main().post([weak] {
      if (auto self = std::static_pointer_cast<ImageCropViewController>(weak.lock())) self->cancel();
    });
    return;
  }
  // The loop runs over a copy, since removing a view changes the list. An image view left from an
  // earlier appearance would otherwise stay beneath the new one.
  auto subviews = view()->subviews();
  for (auto& v : subviews)
    if (v->className() == "ImageView") v->removeFromSuperview();
  imageView = std::make_shared<plat::ImageView>();
  imageView->setAutoresizingMask(18);
  layoutPicture(20);
  view()->addSubview(imageView);
  view()->addSubview(toolbar);
  if (picType != "face") {
    const double sw = plat::Device::screenBounds().width;
    if (hintBand) hintBand->removeFromSuperview();
    hintBand = std::make_shared<plat::View>(plat::Rect{0, 44, sw, 44});
    hintBand->setBackgroundColor(plat::Color{20 / 255.0, 20 / 255.0, 20 / 255.0, 0.6});
    auto label = std::make_shared<plat::Label>(plat::Rect{0, 0, sw, 44});
    label->setBackgroundColor(plat::Color::clear());
    label->font = italic(20);
    label->textColor = plat::Color::white();
    label->textAlignment = plat::TextAlignment::Center;
    label->text = "请确保您身份证照片完整没有裁边";
    hintBand->addSubview(label);
    view()->addSubview(hintBand);
  }
}

void ImageCropViewController::rotateImage(int orientation) {
  // Checked before the empty test, so a bad code throws even when there is no picture to turn.
  if (!plat::Picture::validOrientation(orientation)) throw std::logic_error("Invalid image orientation");
  if (!image || image->empty()) return;
  std::optional<plat::Picture> turned = image->remapped(orientation);
  if (!turned) return;
  image = *turned;
  layoutPicture(versionTop());
}

void ImageCropViewController::ok() { close(true); }
void ImageCropViewController::cancel() { close(false); }

void ImageCropViewController::close(bool confirmed) {
  if (closed_) return;
  closed_ = true;
  auto keep = shared_from_this();  // alive through the delegate call
  // Read before the dismissal starts; the picture on display wins over the stored one, which
  // serves only when no image view was made.
  std::optional<plat::Picture> shown = imageView ? imageView->image() : image;
  plat::ViewController* presenter = presentingViewController();
  // Dismissing from the controller below the picker takes down the picker and this screen
  // together.
  if (presenter && presentedOverPicker && presenter->presentingViewController())
    presenter->presentingViewController()->dismissViewController(true);
  else if (presenter)
    presenter->dismissViewController(true);
  auto d = delegate.lock();
  if (!d) return;
  if (confirmed && shown) d->didFinishViewController(*this, *shown);
  else if (!confirmed) d->didCancelViewController(*this);
}
