// The camera features the bridge starts: the QR scanner, and the photo capture: the
// image picker with the drawn overlay (its own controls restyled, its review step
// skipped) or the face capture screen, the crop screen, the upload and its answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/BridgeFeatures.h"
#include "app/camera/AVCaptireVideoPicController.h"
#include "app/camera/CameraOverlayView.h"
#include "app/camera/ImageCropViewController.h"
#include "app/camera/QRCodeViewController.h"
#include "app/upload/UploadDelegate.h"
#include "platform/graphics/picture.h"
#include "platform/media/image_picker.h"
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
                         public plat::ImagePickerControllerDelegate,
                         public std::enable_shared_from_this<PhotoCaptureImpl> {
 public:
  void takePictures(MainViewController& vc, const std::string& kind, const std::string& cookie) override;
  void startCamera(MainViewController& vc, PickerSource source) override;

  // Picker delegate calls.
  void navigationControllerWillShowViewController(plat::ImagePickerController& picker, plat::ViewController& shown,
                                                  bool animated) override;
  void imagePickerControllerDidFinishPickingMediaWithInfo(plat::ImagePickerController& picker,
                                                          const plat::PickedMediaInfo& info) override;
  void imagePickerControllerDidCancel(plat::ImagePickerController& picker) override;
  // Restyles the picker's own cancel and shutter buttons on the screen shown.
  void skipPreviewInImagePickerCamera(plat::ViewController& shown);
  // The reading video's pages: the shutter's second action, and the retake's.
  void cameraOverlayNextPage();
  void cameraOverlayReTake();
  // The restyled shutter: takes the picture at once.
  void captureButtonAction();
  // The first view of the class in a depth-first, pre-order walk from the view.
  static std::shared_ptr<plat::View> findView(const std::shared_ptr<plat::View>& view, const std::string& name);
  // The overlay's frame for the screen height, system version and kind (width Sw).
  static plat::Rect overlayFrame(double Sw, double Sh, double version, const std::string& kind);
  // The rectangle cut out of a card picture of that size in points before cropping.
  static plat::Rect preCutRect(double width, double height);

  std::string picType() const;
  std::string cookieStr() const;
  static std::uint64_t fileSizeAtPath(const std::string& path);

  std::shared_ptr<plat::ImagePickerController> imagePickerCamera;
  std::shared_ptr<CameraOverlayView> cameraOverlayView;
  // Sees every picture handed to the uploader (tests).
  std::function<void(const plat::Picture&)> onUploadPicture;
  // Sees the converted movie's bytes handed to the uploader (tests).
  std::function<void(const std::vector<std::uint8_t>&)> onUploadMovie;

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
  // The kind and source of the picker's start.
  std::string kindTaken_;
  PickerSource sourceTaken_ = PickerSource::Camera;
  // Whether the overlay is used for the current start.
  bool overlayUsed(const MainViewController& vc, PickerSource source, const std::string& kind) const;
  void photoPicked(MainViewController& vc, plat::ImagePickerController& picker, const plat::PickedMediaInfo& info);
  void showNoCamera();
  // After "上传": converts the recorded movie and uploads it.
  void uploadMovie();
  // The movie files of the last upload, removed once it has ended.
  void removeMovieFiles();
  std::vector<std::filesystem::path> movieFiles_;
  void restyleVideoButtons(const std::shared_ptr<plat::View>& V, plat::Button& shutter);
  void moviePicked(MainViewController& vc, plat::ImagePickerController& picker, const plat::PickedMediaInfo& info);
};

// Plugs the QR scanner and the photo capture into the controller's features.
void installCameraFeatures(MainViewController& vc);
