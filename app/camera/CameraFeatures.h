// The camera features the bridge starts: the QR scanner, and the face road of the photo
// capture (the face capture screen, the crop screen, the upload and its answer). The
// image picker with its overlay for the card pictures and the reading video is not part
// of this feature yet: those commands log that the picker is not available.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/BridgeFeatures.h"
#include "app/camera/AVCaptireVideoPicController.h"
#include "app/camera/ImageCropViewController.h"
#include "app/camera/QRCodeViewController.h"
#include "app/upload/UploadDelegate.h"
#include "platform/graphics/picture.h"
#include "platform/ui/geometry.h"

// The text with every byte that does not start a valid UTF-8 sequence (or lies inside
// a broken one) replaced by U+FFFD.
std::string utf8WithReplacement(const std::string& bytes);

class QRScannerImpl : public QRScanner {
 public:
  void scan(MainViewController& vc, std::function<void(const std::optional<std::string>&)> onResult) override;
  // The screen of the last scan, while it lives.
  std::weak_ptr<QRCodeViewController> screen;
};

class PhotoCaptureImpl : public PhotoCapture,
                         public ImageCropViewControllerDelegate,
                         public UploadDelegate,
                         public std::enable_shared_from_this<PhotoCaptureImpl> {
 public:
  void takePictures(MainViewController& vc, const std::string& kind, const std::string& cookie) override;
  void startCamera(MainViewController& vc, PickerSource source) override;

  // The face capture screen's hand-back: the crop screen for the picture.
  void saveImage(const plat::Picture& picture);
  void didFinishViewController(ImageCropViewController& controller, const plat::Picture& cropImage) override;
  void didCancelViewController(ImageCropViewController& controller) override;
  void requstSuccess(const std::optional<std::string>& answer) override;
  void requstFail(const std::string& message) override;

  // The picture drawn stretched into exactly that many pixels (rounded), upright.
  static std::optional<plat::Picture> imageWithImageSimple(const plat::Picture& picture, plat::Size size);
  // The size a confirmed picture is sent at: at most 500 on its longer side.
  static plat::Size uploadSize(float width, float height);

  std::weak_ptr<AVCaptireVideoPicController> faceScreen;
  std::weak_ptr<ImageCropViewController> cropScreen;

 private:
  std::shared_ptr<MainViewController> controller() const { return vc_.lock(); }
  std::weak_ptr<MainViewController> vc_;
};

// Plugs the QR scanner and the photo capture into the controller's features.
void installCameraFeatures(MainViewController& vc);
