// The system's image picker over the camera stand-in: a view controller that takes a
// still from the camera (or a picture from the library) and hands it to its delegate.
//
// Its screens are trees of private views whose class names and subview positions follow
// the system version (the camera bar, its shutter and cancel buttons), so that a caller
// can find and restyle them. The picker's own shutter shows a review step ("使用照片" hands
// the picture over, "重拍" goes back); takePicture() hands the picture over at once.
//
// With movies as the media type the shutter starts and stops a recording: a QuickTime
// "*.MOV" file (H.264 from the chosen camera's frames at the quality's size, AAC from the
// virtual microphone) covering the time between the two taps on the main loop's clock
// (one frame at least, the maximum duration at most), stored with the display transform
// of a phone held upright (a quarter turn); it is handed over from the main loop after
// the stop.
//
// A still is a 3264 by 2448 landscape grid shown with orientation "right" (a quarter turn
// clockwise), as the phone's back camera stores it; `stillSource` may supply another.
// Main thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/picture.h"
#include "platform/ui/button.h"
#include "platform/ui/transform.h"
#include "platform/ui/view_controller.h"

namespace plat {

class ImagePickerController;

constexpr const char* kMediaTypeImage = "public.image";
constexpr const char* kMediaTypeMovie = "public.movie";

// What the picker hands over.
struct PickedMediaInfo {
  std::string mediaType;                // kMediaTypeImage or kMediaTypeMovie
  std::optional<Picture> originalImage;  // the picture as taken
  std::optional<std::string> mediaURL;  // a movie's file
};

class ImagePickerControllerDelegate {
 public:
  virtual ~ImagePickerControllerDelegate() = default;
  virtual void imagePickerControllerDidFinishPickingMediaWithInfo(ImagePickerController& picker,
                                                                  const PickedMediaInfo& info) = 0;
  virtual void imagePickerControllerDidCancel(ImagePickerController& picker) = 0;
  // Before each of the picker's screens is shown.
  virtual void navigationControllerWillShowViewController(ImagePickerController& /*picker*/,
                                                          ViewController& /*shown*/, bool /*animated*/) {}
};

// A view that reports a class name given to it (the picker's private views).
class NamedView : public View {
 public:
  NamedView(std::string name, Rect frame = {}) : View(frame), name_(std::move(name)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

class NamedButton : public Button {
 public:
  NamedButton(std::string name, Rect frame = {}) : Button(frame), name_(std::move(name)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

class ImagePickerController : public ViewController {
 public:
  enum class SourceType { PhotoLibrary = 0, Camera = 1, SavedPhotosAlbum = 2 };
  enum class CameraDevice { Rear = 0, Front = 1 };
  enum class VideoQuality { High = 0, Medium = 1, Low = 2 };

  // Camera: the device has a camera. The library is always there.
  static bool isSourceTypeAvailable(SourceType source);

  ImagePickerController();
  ~ImagePickerController() override;

  std::weak_ptr<ImagePickerControllerDelegate> delegate;
  SourceType sourceType = SourceType::PhotoLibrary;
  CameraDevice cameraDevice = CameraDevice::Rear;
  std::vector<std::string> mediaTypes{kMediaTypeImage};
  VideoQuality videoQuality = VideoQuality::Medium;
  double videoMaximumDuration = 600;
  bool allowsEditing = false;
  bool showsCameraControls = true;
  AffineTransform cameraViewTransform;
  // Shown over the camera preview (camera source only).
  std::shared_ptr<View> cameraOverlayView;
  // Makes the stills (null: the default 3264 by 2448 still).
  std::function<std::optional<Picture>()> stillSource;
  // The system version the private view trees follow (absent: the device's); a negative
  // value makes a tree of other class names, as a system this code does not know.
  std::optional<double> treeVersion;

  void loadView() override;
  void viewWillAppear(bool animated) override;

  // Takes a still and hands it to the delegate without the review step.
  void takePicture();
  // Movies: starts a recording; stops it and hands the movie over.
  bool startVideoCapture();
  void stopVideoCapture();
  bool capturingVideo() const { return recording_; }
  // Where movies are written (default: a folder in the temporary directory).
  std::filesystem::path movieFolder;

  // --- what a person does ----------------------------------------------------------------
  // Taps the camera screen's shutter button (whatever action it now has); on the review
  // screen taps "使用照片".
  void shutter();
  // Taps the camera screen's cancel button (on the review screen "重拍"); in the library
  // cancels.
  void cancel();
  // Chooses the picture in the library (library sources only).
  void pick(const Picture& picture);

  // The screen shown now (the camera, review or library screen).
  const std::shared_ptr<ViewController>& shownScreen() const { return screen_; }
  bool reviewing() const { return reviewing_; }
  // The camera screen's own buttons, as built (the caller may have restyled them).
  std::shared_ptr<Button> shutterButton() const { return shutter_; }
  std::shared_ptr<Button> cancelButton() const { return cancel_; }
  // The default still: 3264 by 2448 grey with a red 200 by 200 block at the grid's top
  // left, orientation "right".
  static std::optional<Picture> defaultStill();

 private:
  void showScreen(std::shared_ptr<ViewController> screen);
  void buildCameraScreen();
  void buildLibraryScreen();
  void showReview();
  void deliver(const PickedMediaInfo& info);
  std::optional<Picture> still();
  std::shared_ptr<ViewController> screen_;
  std::shared_ptr<Button> shutter_, cancel_, retake_, usePhoto_;
  std::optional<Picture> reviewPicture_;
  bool reviewing_ = false;
  bool recording_ = false;
  std::chrono::steady_clock::time_point recordStart_;
  bool wantsMovies() const;
};

}  // namespace plat
