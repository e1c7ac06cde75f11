/*
 * Lets a page scan a QR code, or take or choose a picture or movie, and sends the result to a
 * server. takePictures stores the request on the main controller and leads to a menu, the
 * automatic face screen or the system picker. Pictures from both camera roads meet in the crop
 * screen and are uploaded once confirmed; movies are confirmed, converted and then uploaded. Both
 * uploads end in requstSuccess or requstFail, which answer the page by script. kindTaken_ and
 * sourceTaken_ keep what the current picker was started with.
 */
#include "app/camera/CameraFeatures.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/AppLog.h"
#include "app/BridgeAnswer.h"
#include "app/MainViewController.h"
#include "app/CompletionBlocks.h"
#include "app/bizlog/LogUtil.h"
#include "app/camera/ConvertVideoURL.h"
#include "app/upload/UploadHelper.h"
#include "platform/device/device.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/image_named.h"

// Copies well-formed UTF-8 unchanged and puts U+FFFD in place of each byte that cannot start or
// finish a character. A sequence cut off by the end gives one mark per byte: E2 82 at the end
// becomes two marks.
std::string utf8WithReplacement(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    // Stays 0 for bytes that cannot begin a character, 80 to C1 and F5 to FF, and so marks them as
    // bad.
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    // The length is checked before any following byte is read, so the loop below stays inside the
    // string.
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = s[i + k];
      // Only the second byte has a narrowed range; later ones may be anything from 80 to BF.
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not len, so that a good character after a broken start survives: C3 28
      // gives a mark and then "(".
      ++i;
    }
  }
  return out;
}

// --- QR scanner --------------------------------------------------------------------------

void QRScannerImpl::scan(MainViewController& vc, std::function<void(const std::optional<std::string>&)> onResult) {
  auto qr = std::make_shared<QRCodeViewController>();
  qr->scanResult([onResult = std::move(onResult)](const std::optional<std::string>& text) {
    if (!onResult) return;
    // Scanned text may hold arbitrary bytes, so it is repaired before it goes on. A missing result
    // is passed on as such and stays different from an empty text.
    if (text) onResult(utf8WithReplacement(*text));
    else onResult(std::nullopt);
  });
  screen = qr;
  auto nav = std::make_shared<plat::NavigationController>(qr);
  vc.presentViewController(nav, true);
}

// --- photo capture, face road --------------------------------------------------------------

void PhotoCaptureImpl::takePictures(MainViewController& vc, const std::string& kind, const std::string& cookie) {
  // Picks the road for a request. With videoAndAblum "1", kinds other than "face" go to the menu,
  // and a face goes to the automatic screen if takePicTureType is "1" as well, otherwise to the
  // picker. Without it each kind goes straight to the picker's camera.
  vc_ = std::static_pointer_cast<MainViewController>(vc.shared_from_this());
  // Kept on the controller because the crop and upload steps read the kind and the cookie from
  // there later.
  vc.mPicType = kind;
  vc.mCookieStr = cookie;
  if (vc.videoAndAblum && *vc.videoAndAblum == "1") {
    if (kind != "face") {
      vc.openMenu();
      return;
    }
    if (vc.takePicTureType && *vc.takePicTureType == "1") {
      auto screen = std::make_shared<AVCaptireVideoPicController>();
      std::weak_ptr<PhotoCaptureImpl> weak = weak_from_this();
      screen->block = [weak](const plat::Picture& picture) {
        if (auto self = weak.lock()) self->saveImage(picture);
      };
      faceScreen = screen;
      vc.presentViewController(screen, true);
      return;
    }
  } else if (!plat::ImagePickerController::isSourceTypeAvailable(plat::ImagePickerController::SourceType::Camera)) {
    showNoCamera();
    return;
  }
  startCamera(vc, PickerSource::Camera);
}

void PhotoCaptureImpl::showNoCamera() {
  auto alert = std::make_shared<plat::AlertView>(std::string("提示"), std::string("抱歉您设备无摄像头无法进行拍照"),
                                                 nullptr, std::string("确定"));
  alert->show();
}

namespace {

bool isPhone() { return plat::Device::userInterfaceIdiom() == plat::UserInterfaceIdiom::Phone; }
bool isCard(const std::string& kind) { return kind == "front" || kind == "back"; }

}  // namespace

// Decides whether the app draws its own overlay over the camera. The library and devices other
// than phones do without it, and so do kinds outside the four named here.
bool PhotoCaptureImpl::overlayUsed(const MainViewController& vc, PickerSource source, const std::string& kind) const {
  return source == PickerSource::Camera && isPhone() && vc.memorySize == 2 &&
         (isCard(kind) || kind == "face" || kind == "video");
}

// Places the overlay between the picker's own bars: y is the space above, c the total height taken
// off. A card at height 667 on version 9 gets y 69 and height 667 - 142 = 525. At height 480 on
// version 6 the second block wins, with y 0 and height 480 - 96 = 384.
plat::Rect PhotoCaptureImpl::overlayFrame(double Sw, double Sh, double v, const std::string& kind) {
  double y, c;
  if (Sh >= 568) {
    c = 142;
    y = kind == "video" ? (Sh == 568 ? 40 : 44) : 69;
  } else {
    c = 113;
    y = 40;
  }
  if (Sh < 568 || v < 8) {
    if (v >= 6 && v < 7) {
      y = 0;
      c = 96;
    } else if (v < 6) {
      y = 0;
      c = 50;
    }
  }
  return {0, y, Sw, Sh - c};
}

void PhotoCaptureImpl::startCamera(MainViewController& vc, PickerSource source) {
  vc_ = std::static_pointer_cast<MainViewController>(vc.shared_from_this());
  const std::string kind = vc.mPicType.value_or("");
  using Picker = plat::ImagePickerController;
  // Checked here too, because takePictures comes this way for a face with videoAndAblum "1"
  // without having asked for a camera.
  if (source == PickerSource::Camera && !Picker::isSourceTypeAvailable(Picker::SourceType::Camera)) {
    showNoCamera();
    return;
  }
  auto picker = std::make_shared<Picker>();
  imagePickerCamera = picker;
  // Later steps act on cameraOverlayView whenever it is set, so one left from an earlier picker
  // must not reach them.
  cameraOverlayView.reset();
  picker->delegate = weak_from_this();
  picker->sourceType = source == PickerSource::Camera ? Picker::SourceType::Camera : Picker::SourceType::PhotoLibrary;
  picker->allowsEditing = false;
  if (kind == "video") {
    picker->mediaTypes = {plat::kMediaTypeMovie};
    picker->videoQuality = Picker::VideoQuality::Medium;
    // In seconds.
    picker->videoMaximumDuration = 10;
    picker->cameraDevice = Picker::CameraDevice::Front;
  } else if (kind == "face" && source == PickerSource::Camera) {
    picker->cameraDevice = Picker::CameraDevice::Front;
  }
  if (overlayUsed(vc, source, kind)) {
    const plat::ScreenBounds s = plat::Device::screenBounds();
    auto overlay = std::make_shared<CameraOverlayView>(
        overlayFrame(s.width, s.height, plat::Device::systemVersionValue(), kind), kind);
    if (kind == "video") overlay->msg = {vc.videoMsg.value_or("")};
    picker->cameraOverlayView = overlay;
    cameraOverlayView = overlay;
    overlay->setNeedsDisplay();
  }
  // Set before presenting, because the picker reports its screens while it comes up and the
  // restyling reads both values.
  kindTaken_ = kind;
  sourceTaken_ = source;
  vc.presentViewController(picker, true);
}

// Searches depth first, the view itself before its children, and returns the first match or null.
// The bars wanted are the platform's internal views, which can only be recognised by class name.
std::shared_ptr<plat::View> PhotoCaptureImpl::findView(const std::shared_ptr<plat::View>& view, const std::string& name) {
  if (!view) return nullptr;
  if (view->className() == name) return view;
  for (const auto& sub : view->subviews())
    if (auto found = findView(sub, name)) return found;
  return nullptr;
}

void PhotoCaptureImpl::navigationControllerWillShowViewController(plat::ImagePickerController&,
                                                                  plat::ViewController& shown, bool) {
  skipPreviewInImagePickerCamera(shown);
}

// Restyles the picker's own bottom bar. Its class and the positions of its buttons differ between
// system versions, so the branches first settle the bar B and two indexes. If the bar or a button
// is not found, the rest is left as the platform made it.
void PhotoCaptureImpl::skipPreviewInImagePickerCamera(plat::ViewController& shown) {
  auto vc = controller();
  if (!vc) return;
  const std::shared_ptr<plat::View>& V = shown.view();
  const double v = plat::Device::systemVersionValue();
  const plat::ScreenBounds s = plat::Device::screenBounds();
  const bool camera = sourceTaken_ == PickerSource::Camera;
  const std::string& kind = kindTaken_;
  std::shared_ptr<plat::View> B;
  std::size_t cancelAt = 0, shutterAt = 0;
  if (v < 7) {
    auto f = findView(V, "PLCropOverlayBottomBar");
    if (f && f->subviews().size() > 1) B = f->subviews()[1];
    cancelAt = 1;
    shutterAt = 0;
  } else if (v < 8) {
    B = findView(V, "CAMBottomBar");
    cancelAt = 1;
    shutterAt = 0;
  } else if (v < 9) {
    B = findView(V, "CAMBottomBar");
    cancelAt = 9;
    shutterAt = 8;
    if (s.height >= 568 && (isCard(kind) || kind == "face") && cameraOverlayView) {
      // The overlay takes over the real preview's frame here instead of the computed one.
      if (auto preview = findView(V, "CAMPreviewView")) cameraOverlayView->setFrame(preview->frame());
    }
  } else if (v < 10 || !camera) {
    B = findView(V, "CMKBottomBar");
    cancelAt = 9;
    shutterAt = 8;
  } else {
    if (!V->subviews().empty()) B = findView(V->subviews()[0], "CAMBottomBar");
    cancelAt = 4;
    shutterAt = 1;
  }
  if (!B) return;
  // Gives null when the index is past the end or the view there is not a button, so an unexpected
  // layout is passed over and not misread.
  auto buttonAt = [&B](std::size_t i) -> std::shared_ptr<plat::Button> {
    return i < B->subviews().size() ? std::dynamic_pointer_cast<plat::Button>(B->subviews()[i]) : nullptr;
  };
  if (isPhone() && camera && vc->memorySize == 2 && isCard(kind)) {
    if (auto cancel = buttonAt(cancelAt)) {
      cancel->setTitle(std::string(), plat::ControlState::Normal);
      if (v < 6) {
        cancel->setFrame({0, 0, 50, 50});
        cancel->setBackgroundImage(plat::imageNamed("canelB.png"), plat::ControlState::Normal);
      } else if (v < 7) {
        cancel->setFrame({20, 20, 60, 60});
        cancel->setBackgroundImage(plat::imageNamed("canelB.png"), plat::ControlState::Normal);
      } else {
        cancel->setImage(plat::imageNamed("canel.png"), plat::ControlState::Normal);
      }
    }
  }
  auto S = buttonAt(shutterAt);
  if (!S) return;
  std::weak_ptr<PhotoCaptureImpl> weak = weak_from_this();
  // A video shutter keeps its own action and look; it only gets a further handler.
  if (kind == "video") {
    restyleVideoButtons(V, *S);
    return;
  }
  // Replaces the frame from overlayFrame: at height 667 the overlay starts at 40 and is 525 high,
  // at height 480 it starts at 0 and is 384 high.
  if (v >= 9 && cameraOverlayView) {
    cameraOverlayView->setFrame(s.height < 568 ? plat::Rect{0, 0, s.width, s.height - 96}
                                               : plat::Rect{0, 40, s.width, s.height - 142});
  }
  const auto targets = S->targets(plat::ControlEvent::TouchUpInside);
  S->setImage(plat::imageNamed("startAction"), plat::ControlState::Normal);
  // A copy of the list, since removing a view changes the list it came from.
  const auto subs = S->subviews();
  for (const auto& sub : subs) sub->removeFromSuperview();
  // The picker's own action is taken off first; otherwise one press would trigger it as well as
  // captureButtonAction, which takes the picture itself.
  if (!targets.empty()) S->removeTarget(targets[0].first, targets[0].second, plat::ControlEvent::TouchUpInside);
  S->addTarget(this, "captureButtonAction:", plat::ControlEvent::TouchUpInside, [weak](plat::Button&) {
    if (auto self = weak.lock()) self->captureButtonAction();
  });
}

// Adds handlers beside the ones the buttons already have, so recording and retaking work as before
// while the overlay follows along. The retake button is looked up step by step, and if it is
// missing only the shutter is followed.
void PhotoCaptureImpl::restyleVideoButtons(const std::shared_ptr<plat::View>& V, plat::Button& shutter) {
  std::weak_ptr<PhotoCaptureImpl> weak = weak_from_this();
  shutter.addTarget(this, "cameraOverlayNextPage:", plat::ControlEvent::TouchUpInside, [weak](plat::Button&) {
    if (auto self = weak.lock()) self->cameraOverlayNextPage();
  });
  auto bar = findView(V, "PLCropOverlayBottomBar");
  if (!bar || bar->subviews().empty() || bar->subviews()[0]->subviews().empty()) return;
  auto retake = std::dynamic_pointer_cast<plat::Button>(bar->subviews()[0]->subviews()[0]);
  if (!retake) return;
  retake->addTarget(this, "cameraOverlayReTake:", plat::ControlEvent::TouchUpInside, [weak](plat::Button&) {
    if (auto self = weak.lock()) self->cameraOverlayReTake();
  });
}

// Follows the shutter presses of a recording. Counting from page 0, the first press makes it 1 and
// starts the overlay's video display, and the second makes it 2 and removes the border.
void PhotoCaptureImpl::cameraOverlayNextPage() {
  auto overlay = cameraOverlayView;
  if (!overlay) return;
  ++overlay->page;
  overlay->flag = 0;
  overlay->setNeedsDisplay();
  if (overlay->page == 2) overlay->removeRectBord();
  else overlay->beginVideo();
}

// Back to page 0 and the first message, so that the next press counts as the first again.
void PhotoCaptureImpl::cameraOverlayReTake() {
  auto overlay = cameraOverlayView;
  if (!overlay) return;
  overlay->page = 0;
  overlay->msgIndex = 0;
  overlay->flag = 0;
  overlay->setNeedsDisplay();
}

void PhotoCaptureImpl::moviePicked(MainViewController& vc, plat::ImagePickerController&,
                                   const plat::PickedMediaInfo& info) {
  vc.videoURL = info.mediaURL;
  auto alert = std::make_shared<plat::AlertView>(std::string("温馨提示"), std::string("确认是否上传,上传后将无法返回"),
                                                 nullptr, std::string("返回"), std::vector<std::string>{"上传"});
  std::weak_ptr<PhotoCaptureImpl> weak = weak_from_this();
  // The path is captured by value, so the file can be removed even if this object is gone by the
  // time the customer answers.
  const std::optional<std::string> recorded = info.mediaURL;
  showCompleteAlertView(alert, [weak, recorded](int index) {
    auto self = weak.lock();
    // Index 0 is the return button and 1 the upload button.
    if (index == 1 && self) {
      self->uploadMovie();
    } else if (recorded) {
      // Not sent: the customer's recording does not stay behind.
      std::error_code ec;
      std::filesystem::remove(*recorded, ec);
    }
  });
  vc.dismissViewController(false);
}

// Converts the confirmed recording and uploads the result. The outcome is posted to the main loop,
// because the members and the page answer are used from there.
void PhotoCaptureImpl::uploadMovie() {
  auto vc = controller();
  if (!vc || !vc->videoURL) return;
  const std::filesystem::path recorded = *vc->videoURL;
  std::weak_ptr<PhotoCaptureImpl> weak = weak_from_this();
  ConvertVideoURL::convertVideoToLowQuailtyAndFixRotationWithInputURL(
      recorded, [weak, recorded](const std::optional<std::filesystem::path>& converted) {
        plat::MainLoop::main().post([weak, recorded, converted] {
          auto self = weak.lock();
          if (!self) return;
          auto vc = self->controller();
          // Noted before anything can fail, since requstFail deletes the files in this list. A
          // converter that hands back the input path adds no second entry.
          self->movieFiles_ = {recorded};
          if (converted && *converted != recorded) self->movieFiles_.push_back(*converted);
          std::optional<plat::Picture::Bytes> bytes;
          if (converted) bytes = plat::Picture::readFile(*converted);
          if (!vc || !bytes || bytes->empty()) {
            // Nothing worth sending: the customer is told instead of the server getting an
            // empty file.
            self->requstFail(UploadHelper::kFailMessage);
            return;
          }
          if (self->onUploadMovie) self->onUploadMovie(*bytes);
          auto uploader = UploadHelper::create();
          uploader->delegate = self;
          uploader->uploadVideoWithURL(vc->uploadVideoUrl.value_or(""), {}, *bytes, vc->cookieDomain, vc->cookiePath,
                                       vc->mCookieStr);
        });
      });
}

// Runs at the end of every upload; after a picture the list is empty and nothing happens. The
// error code keeps a file that is already gone from throwing.
void PhotoCaptureImpl::removeMovieFiles() {
  std::error_code ec;
  for (const auto& f : movieFiles_) std::filesystem::remove(f, ec);
  movieFiles_.clear();
}

// Replaces the picker's shutter action: hides the controls, shifts the preview on tall screens
// from version 9 on, takes the overlay away and then takes the picture. At height 667 on version
// 10 the preview moves down by 20 and the view becomes 527 high, starting at 44.
void PhotoCaptureImpl::captureButtonAction() {
  auto picker = imagePickerCamera;
  if (!picker) return;
  picker->showsCameraControls = false;
  const double v = plat::Device::systemVersionValue();
  const plat::ScreenBounds s = plat::Device::screenBounds();
  if (s.height >= 568 && v >= 9) {
    picker->cameraViewTransform.ty += v >= 10 ? 20 : 44;
    if (v >= 10) picker->view()->setFrame({0, 44, s.width, s.height - 140});
    if (picker->cameraOverlayView) {
      picker->cameraOverlayView->removeFromSuperview();
      picker->cameraOverlayView.reset();
    }
    if (cameraOverlayView) {
      cameraOverlayView->setFrame({0, 0, 0, 0});
      cameraOverlayView->setNeedsDisplay();
    }
  }
  picker->takePicture();
}

// The part of a card photo worth keeping: a 3 to 2 box in the middle of a landscape picture, with
// 50 extra on each side. For 1200 by 1600 that is x 150, y 150, width 1300, height 900. With a
// short side under 300, y turns negative.
plat::Rect PhotoCaptureImpl::preCutRect(double width, double height) {
  const double mn = std::min(width, height), mx = std::max(width, height);
  return {mx / 2 - mn / 2 - 50, mn / 6 - 50, mn + 100, 2 * mn / 3 + 100};
}

void PhotoCaptureImpl::imagePickerControllerDidFinishPickingMediaWithInfo(plat::ImagePickerController& picker,
                                                                          const plat::PickedMediaInfo& info) {
  auto vc = controller();
  cameraOverlayView.reset();
  if (!vc) return;
  const bool movie = info.mediaType == plat::kMediaTypeMovie;
  // The kind asked for and the medium received must agree, or a movie would end up in the crop
  // screen or a picture in the movie upload.
  if ((kindTaken_ == "video") != movie) {
    appLog("photo capture: the picker handed over a " + std::string(movie ? "movie" : "picture") +
           " for the kind \"" + kindTaken_ + "\"; dropped");
    vc->dismissViewController(true);
    return;
  }
  if (movie) moviePicked(*vc, picker, info);
  else photoPicked(*vc, picker, info);
}

void PhotoCaptureImpl::photoPicked(MainViewController& vc, plat::ImagePickerController& picker,
                                   const plat::PickedMediaInfo& info) {
  if (!info.originalImage || info.originalImage->width() <= 0) {
    appLog("photo capture: the picker handed over no picture");
    vc.dismissViewController(true);
    return;
  }
  plat::Picture picture = *info.originalImage;
  if (isPhone() && sourceTaken_ == PickerSource::Camera && vc.memorySize == 2 && isCard(kindTaken_) && vc.rifImg) {
    const plat::Rect r = preCutRect(picture.pointWidth(), picture.pointHeight());
    // If the cut fails, the whole picture goes on to the crop screen.
    if (auto cut = picture.cropped(r.x, r.y, r.width, r.height)) picture = *cut;
  }
  auto crop = std::make_shared<ImageCropViewController>();
  crop->picType = kindTaken_;
  crop->presentedOverPicker = true;
  crop->show(&picker, picture, weak_from_this());
  cropScreen = crop;
  // Presented from the picker, which stays underneath, unlike the face road, where the crop screen
  // comes from the main controller.
  picker.presentViewController(crop, false);
}

void PhotoCaptureImpl::imagePickerControllerDidCancel(plat::ImagePickerController&) {
  if (auto vc = controller()) vc->dismissViewController(true);
}

std::string PhotoCaptureImpl::picType() const {
  auto vc = controller();
  return vc ? vc->mPicType.value_or("") : std::string();
}

std::string PhotoCaptureImpl::cookieStr() const {
  auto vc = controller();
  return vc ? vc->mCookieStr.value_or("") : std::string();
}

// Gives 0 for a missing file, a folder or a failed query, so 0 does not tell these from an empty
// file.
std::uint64_t PhotoCaptureImpl::fileSizeAtPath(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return 0;
  const std::uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Entry from the automatic face screen, which has already closed itself. No picker was started on
// this road, so the kind comes from the controller and not from kindTaken_.
void PhotoCaptureImpl::saveImage(const plat::Picture& picture) {
  auto vc = controller();
  if (!vc) return;
  auto crop = std::make_shared<ImageCropViewController>();
  crop->picType = vc->mPicType.value_or("");
  crop->show(vc.get(), picture, weak_from_this());
  cropScreen = crop;
  vc->presentViewController(crop, false);
}

// Fits a size into 500 by 500 and keeps its proportions, without enlarging: 1000 by 750 becomes
// 500 by 375, 750 by 1000 becomes 375 by 500, and 500 by 400 stays.
plat::Size PhotoCaptureImpl::uploadSize(float w, float h) {
  if (w <= 500 && h <= 500) return {w, h};
  if (h > w) return {w * 500 / h, 500};
  return {500, h * 500 / w};
}

std::optional<plat::Picture> PhotoCaptureImpl::imageWithImageSimple(const plat::Picture& picture, plat::Size size) {
  // Turned upright before scaling, because the target size is measured on the picture as shown. A
  // picture stored as 1000 by 750 but shown as 750 by 1000 would otherwise be squeezed into 375 by
  // 500.
  std::optional<plat::Picture> upright =
      picture.imageOrientation() == 0 ? std::optional<plat::Picture>(picture) : picture.remapped(picture.imageOrientation());
  if (!upright) return std::nullopt;
  return upright->scaledToSize(static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
}

// Prepares and sends the confirmed picture. Larger than 500 on a side, it is turned and shrunk;
// smaller but turned only by its flag, it is turned for real; otherwise it goes as it is.
void PhotoCaptureImpl::didFinishViewController(ImageCropViewController&, const plat::Picture& cropImage) {
  auto vc = controller();
  if (!vc) return;
  const float w = static_cast<float>(cropImage.pointWidth()), h = static_cast<float>(cropImage.pointHeight());
  std::optional<plat::Picture> sent;
  if (w > 500 || h > 500) sent = imageWithImageSimple(cropImage, uploadSize(w, h));
  else if (cropImage.imageOrientation() != 0) sent = cropImage.remapped(cropImage.imageOrientation());  // upright bytes
  else sent = cropImage;
  if (!sent) {
    appLog("photo capture: the confirmed picture could not be prepared");
    return;
  }
  if (onUploadPicture) onUploadPicture(*sent);
  PostParams params{{"picType", vc->mPicType.value_or("")}};
  if (vc->bizStr) params.push_back({"bizStr", *vc->bizStr});
  auto uploader = UploadHelper::create();
  uploader->delegate = shared_from_this();
  uploader->uploadImageWithURL(vc->uploadPicUrl.value_or(""), params, sent, "temp.jpg", vc->cookieDomain,
                               vc->cookiePath, vc->mCookieStr);
}

void PhotoCaptureImpl::didCancelViewController(ImageCropViewController&) {}

void PhotoCaptureImpl::requstSuccess(const std::optional<std::string>& answer) {
  // Comes before the controller check, so the movie files are deleted even when nobody is left to
  // answer.
  removeMovieFiles();
  auto vc = controller();
  if (!vc) return;
  // The page has a separate function for each result: a video calls finishIOSSVideo('...'), the
  // other kinds parsePicUrl('...').
  const char* fn = vc->mPicType && *vc->mPicType == "video" ? "finishIOSSVideo" : "parsePicUrl";
  vc->answerPage(std::string(fn) + "('" + jsText(answer) + "')");
}

// Reached from the uploader and also directly from uploadMovie when there is nothing to send. The
// message is logged even if the controller is gone.
void PhotoCaptureImpl::requstFail(const std::string& message) {
  removeMovieFiles();
  if (auto vc = controller()) vc->answerPage("showDialog({content:'" + jsText(message) + "',action:function(){}});");
  LogUtil::writeBusinessLog(message);
}

void installCameraFeatures(MainViewController& vc) {
  vc.features.qrScanner = std::make_shared<QRScannerImpl>();
  // Must be owned by a shared pointer: the handlers use weak_from_this, and shared_from_this
  // throws without such an owner.
  vc.features.photos = std::make_shared<PhotoCaptureImpl>();
}
