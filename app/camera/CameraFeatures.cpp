#include "app/camera/CameraFeatures.h"

#include <cmath>

#include "app/AppLog.h"
#include "app/BridgeAnswer.h"
#include "app/MainViewController.h"
#include "app/bizlog/LogUtil.h"
#include "app/upload/UploadHelper.h"
#include "platform/device/device.h"
#include "platform/ui/alert_view.h"

std::string utf8WithReplacement(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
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
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = s[i + k];
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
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
    if (text) onResult(utf8WithReplacement(*text));
    else onResult(std::nullopt);
  });
  screen = qr;
  auto nav = std::make_shared<plat::NavigationController>(qr);
  vc.presentViewController(nav, true);
}

// --- photo capture, face road --------------------------------------------------------------

void PhotoCaptureImpl::takePictures(MainViewController& vc, const std::string& kind, const std::string& cookie) {
  vc_ = std::static_pointer_cast<MainViewController>(vc.shared_from_this());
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
  } else if (!plat::Device::hasCamera()) {
    auto alert = std::make_shared<plat::AlertView>(std::string("提示"), std::string("抱歉您设备无摄像头无法进行拍照"),
                                                   nullptr, std::string("确定"));
    alert->show();
    return;
  }
  startCamera(vc, PickerSource::Camera);
}

void PhotoCaptureImpl::startCamera(MainViewController&, PickerSource) {
  appLog("photo capture: the image picker is not available");
}

void PhotoCaptureImpl::saveImage(const plat::Picture& picture) {
  auto vc = controller();
  if (!vc) return;
  auto crop = std::make_shared<ImageCropViewController>();
  crop->picType = vc->mPicType.value_or("");
  crop->show(vc.get(), picture, weak_from_this());
  cropScreen = crop;
  vc->presentViewController(crop, false);
}

plat::Size PhotoCaptureImpl::uploadSize(float w, float h) {
  if (w <= 500 && h <= 500) return {w, h};
  if (h > w) return {w * 500 / h, 500};
  return {500, h * 500 / w};
}

std::optional<plat::Picture> PhotoCaptureImpl::imageWithImageSimple(const plat::Picture& picture, plat::Size size) {
  std::optional<plat::Picture> upright =
      picture.imageOrientation() == 0 ? std::optional<plat::Picture>(picture) : picture.remapped(picture.imageOrientation());
  if (!upright) return std::nullopt;
  return upright->scaledToSize(static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
}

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
  PostParams params{{"picType", vc->mPicType.value_or("")}};
  if (vc->bizStr) params.push_back({"bizStr", *vc->bizStr});
  auto uploader = UploadHelper::create();
  uploader->delegate = shared_from_this();
  uploader->uploadImageWithURL(vc->uploadPicUrl.value_or(""), params, sent, "temp.jpg", vc->cookieDomain,
                               vc->cookiePath, vc->mCookieStr);
}

void PhotoCaptureImpl::didCancelViewController(ImageCropViewController&) {}

void PhotoCaptureImpl::requstSuccess(const std::optional<std::string>& answer) {
  auto vc = controller();
  if (!vc) return;
  const char* fn = vc->mPicType && *vc->mPicType == "video" ? "finishIOSSVideo" : "parsePicUrl";
  vc->answerPage(std::string(fn) + "('" + jsText(answer) + "')");
}

void PhotoCaptureImpl::requstFail(const std::string& message) {
  if (auto vc = controller()) vc->answerPage("showDialog({content:'" + jsText(message) + "',action:function(){}});");
  LogUtil::writeBusinessLog(message);
}

void installCameraFeatures(MainViewController& vc) {
  vc.features.qrScanner = std::make_shared<QRScannerImpl>();
  vc.features.photos = std::make_shared<PhotoCaptureImpl>();
}
