/*
 * Builds the picker's screen once, then turns button taps and direct calls into a picture or a
 * movie for the delegate. The first appearance picks the camera or library screen; the camera
 * screen's button handlers lead to the review step, to a recording or to a cancel. Stills and
 * movies both leave through deliver(), stills within the call and movies from a later turn of the
 * main loop. The flags reviewing_ and recording_ turn away steps that come out of order, such as a
 * stop without a start.
 */
#include "platform/media/image_picker.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/core/main_loop.h"
#include "platform/device/device.h"
#include "platform/media/audio_device.h"
#include "platform/media/capture.h"
#include "platform/media/media_journal.h"
#include "platform/media/movie_file.h"

namespace plat {

namespace {

std::shared_ptr<NamedView> named(const std::string& name, Rect frame = {}) {
  return std::make_shared<NamedView>(name, frame);
}

// A bar of `count` items, buttons at the two indexes (the rest plain views).
std::shared_ptr<NamedView> bar(const std::string& name, Rect frame, int count, int shutterAt, int cancelAt,
                               const std::string& shutterName, std::shared_ptr<Button>* shutter,
                               std::shared_ptr<Button>* cancel) {
  auto b = named(name, frame);
  // The two output pointers are written only when i meets their index, so both indexes must lie
  // below `count`. With 10 items and the buttons at 8 and 9, eight plain views come first.
  for (int i = 0; i < count; ++i) {
    if (i == shutterAt) {
      // Centres the 66-wide button: in a bar 320 wide it starts at 127.
      auto s = std::make_shared<NamedButton>(shutterName, Rect{frame.width / 2 - 33, 10, 66, 66});
      s->addSubview(named("UIView", {4, 4, 58, 58}));  // the ring's inner disc
      *shutter = s;
      b->addSubview(s);
    } else if (i == cancelAt) {
      auto c = std::make_shared<NamedButton>("UIButton", Rect{15, 25, 60, 30});
      c->setTitle(std::string("取消"), ControlState::Normal);
      *cancel = c;
      b->addSubview(c);
    } else {
      b->addSubview(named("UIView", {0, 0, 1, 1}));
    }
  }
  return b;
}

}  // namespace

bool ImagePickerController::isSourceTypeAvailable(SourceType source) {
  return source != SourceType::Camera || Device::hasCamera();
}

ImagePickerController::ImagePickerController() = default;
ImagePickerController::~ImagePickerController() = default;

std::optional<Picture> ImagePickerController::defaultStill() {
  auto p = Picture::make(3264, 2448, 0xFF808080u);
  if (!p) return std::nullopt;
  // Painted on the stored grid before the orientation is attached, so the quarter turn clockwise
  // shows the block at the top right.
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) p->setPixel(x, y, 0xFFFF0000u);
  return p->withScaleAndOrientation(1, 3);
}

std::optional<Picture> ImagePickerController::still() {
  // An empty result from stillSource is final; the default still does not replace it.
  if (stillSource) return stillSource();
  return defaultStill();
}

void ImagePickerController::loadView() {
  ScreenBounds s = Device::screenBounds();
  setView(std::make_shared<View>(Rect{0, 0, s.width, s.height}));
}

void ImagePickerController::viewWillAppear(bool) {
  // Later appearances keep the first screen, so changing sourceType or treeVersion after that
  // rebuilds nothing.
  if (screen_) return;
  if (sourceType == SourceType::Camera) buildCameraScreen();
  else buildLibraryScreen();
}

void ImagePickerController::showScreen(std::shared_ptr<ViewController> screen) {
  // Keeps the picker alive to the end of the method, should the delegate drop the last other
  // reference to it in the callback.
  auto keep = shared_from_this();
  // Called before screen_ changes, so shownScreen() still gives the previous screen, null the
  // first time, inside the callback.
  if (auto d = delegate.lock()) d->navigationControllerWillShowViewController(*this, *screen, true);
  if (screen_) screen_->view()->removeFromSuperview();
  screen_ = std::move(screen);
  view()->addSubview(screen_->view());
}

void ImagePickerController::buildCameraScreen() {
  ScreenBounds s = Device::screenBounds();
  const double w = s.width, h = s.height;
  const double v = treeVersion ? *treeVersion : Device::systemVersionValue();
  auto screen = std::make_shared<ViewController>();
  auto& V = screen->view();
  V->setFrame({0, 0, w, h});
  const Rect barFrame{0, h - 96, w, 96};
  std::shared_ptr<Button> shutter, cancel;
  // The review bar; its first item holds the retake button.
  auto cropOverlay = named("PLCropOverlay", {0, 0, w, h});
  auto cropBar = named("PLCropOverlayBottomBar", barFrame);
  auto previewBar = named("PLCropOverlayPreviewBottomBar", {0, 0, w, 96});
  retake_ = std::make_shared<NamedButton>("UIButton", Rect{15, 25, 60, 30});
  retake_->setTitle(std::string("重拍"), ControlState::Normal);
  previewBar->addSubview(retake_);
  cropBar->addSubview(previewBar);
  cropOverlay->addSubview(cropBar);
  if (v < 0) {
    auto finder = named("CAMViewfinderView", {0, 0, w, h});
    finder->addSubview(bar("CAMControlBar", barFrame, 2, 0, 1, "CAMShutterButton", &shutter, &cancel));
    V->addSubview(finder);
  } else if (v < 7) {
    // Below 7 the camera's bar is the second child of cropBar, after the preview bar, and
    // PLCameraView itself holds no buttons.
    cropBar->addSubview(bar("UIImageView", {0, 0, w, 96}, 2, 0, 1, "PLCameraButton", &shutter, &cancel));
    V->addSubview(named("PLCameraView", {0, 0, w, h}));
  } else if (v < 10 || sourceType != SourceType::Camera) {
    auto camera = named("PLImagePickerCameraView", {0, 0, w, h});
    camera->addSubview(named("CAMPreviewView", {0, 40, w, w * 4 / 3}));
    // Version 7 has two items with the shutter first; 8 and 9 have ten, with the shutter at 8 and
    // cancel at 9, and differ in their class names.
    if (v < 8) camera->addSubview(bar("CAMBottomBar", barFrame, 2, 0, 1, "CAMShutterButton", &shutter, &cancel));
    else if (v < 9) camera->addSubview(bar("CAMBottomBar", barFrame, 10, 8, 9, "CAMShutterButton", &shutter, &cancel));
    else camera->addSubview(bar("CMKBottomBar", barFrame, 10, 8, 9, "CMKShutterButton", &shutter, &cancel));
    V->addSubview(camera);
  } else {
    auto container = named("CAMCameraViewControllerContainerView", {0, 0, w, h});
    auto camera = named("CAMViewfinderView", {0, 0, w, h});
    camera->addSubview(named("CAMPreviewView", {0, 40, w, w * 4 / 3}));
    // From 10 on the bar has five items, the shutter at 1 and cancel at 4, and the camera view
    // sits one container deeper.
    camera->addSubview(bar("CAMBottomBar", barFrame, 5, 1, 4, "CUShutterButton", &shutter, &cancel));
    container->addSubview(camera);
    V->addSubview(container);
  }
  // The crop overlay follows the camera tree and the caller's overlay comes last. Callers search
  // by subview position, so this order matters.
  V->addSubview(cropOverlay);
  if (cameraOverlayView) V->addSubview(cameraOverlayView);
  // Each branch above has to fill both pointers, since the addTarget calls below dereference them.
  shutter_ = shutter;
  cancel_ = cancel;
  // The picker owns the buttons and the buttons keep these handlers, so a strong capture would
  // form a cycle that holds the picker in memory.
  std::weak_ptr<ImagePickerController> weak = std::static_pointer_cast<ImagePickerController>(shared_from_this());
  shutter_->addTarget(this, "shutterButtonClicked", ControlEvent::TouchUpInside, [weak](Button&) {
    auto self = weak.lock();
    if (!self) return;
    // mediaTypes is read at each tap, not when the screen is built. For movies, the first tap
    // starts and the next one stops.
    if (!self->wantsMovies()) self->showReview();
    else if (self->recording_) self->stopVideoCapture();
    else self->startVideoCapture();
  });
  cancel_->addTarget(this, "cancelButtonClicked", ControlEvent::TouchUpInside, [weak](Button&) {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate.lock()) d->imagePickerControllerDidCancel(*self);
  });
  retake_->addTarget(this, "retakeButtonClicked", ControlEvent::TouchUpInside, [weak](Button&) {
    auto self = weak.lock();
    if (!self || !self->reviewing_) return;
    self->reviewing_ = false;
    self->reviewPicture_.reset();
    if (self->usePhoto_) self->usePhoto_->removeFromSuperview();
    self->usePhoto_.reset();
  });
  showScreen(screen);
}

void ImagePickerController::buildLibraryScreen() {
  ScreenBounds s = Device::screenBounds();
  auto screen = std::make_shared<ViewController>();
  screen->view()->setFrame({0, 0, s.width, s.height});
  screen->view()->addSubview(named("PUPhotosGridView", {0, 64, s.width, s.height - 64}));
  showScreen(screen);
}

void ImagePickerController::showReview() {
  if (reviewing_ || sourceType != SourceType::Camera) return;
  reviewPicture_ = still();
  // reviewing_ is set only once a still exists, so an empty still leaves the camera screen usable.
  if (!reviewPicture_) return;
  reviewing_ = true;
  ScreenBounds s = Device::screenBounds();
  usePhoto_ = std::make_shared<NamedButton>("UIButton", Rect{s.width - 95, s.height - 71, 80, 30});
  usePhoto_->setTitle(std::string("使用照片"), ControlState::Normal);
  std::weak_ptr<ImagePickerController> weak = std::static_pointer_cast<ImagePickerController>(shared_from_this());
  usePhoto_->addTouchUpInside([weak](Button&) {
    auto self = weak.lock();
    if (!self || !self->reviewing_ || !self->reviewPicture_) return;
    // `info` takes its copy before reviewPicture_ is reset, and both review fields are cleared
    // before deliver(), so a tap sent from within the delegate's callback cannot hand the same
    // still over again.
    PickedMediaInfo info{kMediaTypeImage, self->reviewPicture_, std::nullopt};
    self->reviewing_ = false;
    self->reviewPicture_.reset();
    self->deliver(info);
  });
  if (screen_) screen_->view()->addSubview(usePhoto_);
}

void ImagePickerController::takePicture() {
  if (sourceType != SourceType::Camera || wantsMovies()) return;
  auto p = still();
  if (!p) return;
  deliver({kMediaTypeImage, p, std::nullopt});
}

bool ImagePickerController::wantsMovies() const {
  // One movie entry is enough: with both types listed, the shutter records and takePicture() does
  // nothing.
  return std::find(mediaTypes.begin(), mediaTypes.end(), kMediaTypeMovie) != mediaTypes.end();
}

bool ImagePickerController::startVideoCapture() {
  if (recording_ || sourceType != SourceType::Camera || !wantsMovies()) return false;
  recording_ = true;
  // No frames are gathered while recording. Only the start time is kept, and the stop produces the
  // whole movie from the elapsed time.
  recordStart_ = MainLoop::main().clock().now();
  return true;
}

void ImagePickerController::stopVideoCapture() {
  if (!recording_) return;
  // Cleared before the writing starts, so a failed movie still leaves the picker ready for another
  // recording.
  recording_ = false;
  const double elapsed =
      std::chrono::duration<double>(MainLoop::main().clock().now() - recordStart_).count();
  int w = 480, h = 360;
  if (videoQuality == VideoQuality::High) w = 1280, h = 720;
  if (videoQuality == VideoQuality::Low) w = 192, h = 144;
  constexpr int kRate = 30, kAudioRate = 44100;
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires, even for a maximum duration of 0. At 30 frames a second 2.5 seconds make 75 frames,
  // and an immediate stop makes one.
  const double seconds = std::clamp(elapsed, 1.0 / kRate, std::max(videoMaximumDuration, 1.0 / kRate));
  const int frames = std::max(1, static_cast<int>(std::lround(seconds * kRate)));
  std::filesystem::path folder =
      movieFolder.empty() ? std::filesystem::temp_directory_path() / "kuvo-picker-movies" : movieFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  static std::atomic<unsigned> counter{0};
  // The process id separates running processes that share a folder; the counter, shared by all
  // pickers in the process, separates their movies.
  const std::filesystem::path file =
      folder / ("capturedvideo-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".MOV");
  MovieSettings settings;
  settings.width = w;
  settings.height = h;
  settings.frameRate = kRate;
  settings.audioRate = kAudioRate;
  // Read as a, b, c, d, tx, ty, this sends (x, y) to (h - y, x). The shift by h brings the turned
  // frame back to positive coordinates: at 480 by 360 the corner (0, 0) lands on (360, 0).
  settings.displayTransform = AffineTransform{0, 1, -1, 0, static_cast<double>(h), 0};
  std::shared_ptr<CaptureDevice> camera;
  const CameraPosition want = cameraDevice == CameraDevice::Front ? CameraPosition::Front : CameraPosition::Back;
  // The loop does not stop at a match, so the last device at the wanted position is used. With no
  // match camera stays null and the frames are synthetic.
  for (const auto& d : CameraSystem::shared().devices())
    if (d->position() == want) camera = d;
  auto writer = MovieWriter::create(file, settings);
  bool ok = static_cast<bool>(writer);
  // One frame's worth of sound: 44100 / 30 = 1470 samples with no remainder, so sound and picture
  // stay equally long.
  std::vector<float> audio(static_cast<std::size_t>(kAudioRate / kRate));
  for (int n = 0; ok && n < frames; ++n) {
    std::shared_ptr<PixelBuffer> buffer;
    if (camera && camera->spec().frameSource)
      buffer = camera->spec().frameSource(kPixelFormatY420, w, h, static_cast<std::uint32_t>(n));
    // The writer below reads three planes of exactly w by h, so a source's buffer of another
    // shape, or none, is replaced by a synthetic frame with the same number.
    if (!buffer || buffer->planeCount() != 3 || buffer->width() != w || buffer->height() != h)
      buffer = makeSyntheticBuffer(kPixelFormatY420, w, h, static_cast<std::uint32_t>(n), 0);
    ok = buffer && writer->writeFrame(buffer->baseAddressOfPlane(0), static_cast<int>(buffer->bytesPerRowOfPlane(0)),
                                      buffer->baseAddressOfPlane(1), static_cast<int>(buffer->bytesPerRowOfPlane(1)),
                                      buffer->baseAddressOfPlane(2), static_cast<int>(buffer->bytesPerRowOfPlane(2)), n);
    AudioDevice::shared().microphone().generate(audio.data(), audio.size(), kAudioRate);
    ok = ok && writer->writeAudio(audio.data(), audio.size());
  }
  ok = ok && writer->finish();
  // On failure the delegate is not called. The journal gets a line and a partly written file is
  // removed, with `ec` keeping the removal from throwing.
  if (!ok) {
    MediaJournal::record("ImagePicker: the movie could not be written");
    std::filesystem::remove(file, ec);
    return;
  }
  // Handed over once the tap has been handled, as a movie is finished after the stop.
  std::weak_ptr<ImagePickerController> weak = std::static_pointer_cast<ImagePickerController>(shared_from_this());
  MainLoop::main().post([weak, file] {
    // If the picker is gone by this turn of the loop nothing is delivered, and the file stays on
    // disk.
    if (auto self = weak.lock()) self->deliver({kMediaTypeMovie, std::nullopt, file.string()});
  });
}

void ImagePickerController::deliver(const PickedMediaInfo& info) {
  auto keep = shared_from_this();
  if (auto d = delegate.lock()) d->imagePickerControllerDidFinishPickingMediaWithInfo(*this, info);
}

void ImagePickerController::shutter() {
  auto keep = shared_from_this();
  // Goes through the button rather than calling showReview(), so an action the caller has put on
  // it runs.
  if (reviewing_ && usePhoto_) usePhoto_->sendTouchUpInside();
  else if (shutter_) shutter_->sendTouchUpInside();
}

void ImagePickerController::cancel() {
  auto keep = shared_from_this();
  if (reviewing_ && retake_) retake_->sendTouchUpInside();
  else if (cancel_) cancel_->sendTouchUpInside();
  else if (auto d = delegate.lock()) d->imagePickerControllerDidCancel(*this);
}

void ImagePickerController::pick(const Picture& picture) {
  if (sourceType == SourceType::Camera) return;
  deliver({kMediaTypeImage, picture, std::nullopt});
}

}  // namespace plat
